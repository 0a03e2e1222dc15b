#!/usr/bin/env python3
"""Writes the reference page of the Python module qernsmgr for Doxygen.

Usage: python_reference.py PACKAGE_PARENT_DIR OUTPUT.md

Imports the module from PACKAGE_PARENT_DIR (it loads no library on import)
and writes one Markdown page: the module's text, then every public name of
its __all__ (functions and classes, with their signatures, texts and public
methods), then its integer constants. Docstrings go out verbatim. A public
function, class or method without a docstring fails, as an undocumented
name fails the rest of the reference.
"""
import inspect
import sys


def verbatim(text):
    text = inspect.cleandoc(text)
    if "\\endverbatim" in text:
        raise ValueError("a docstring holds \\endverbatim")
    return "\\verbatim\n" + text + "\n\\endverbatim\n"


def signature(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError):
        return "(...)"


class Page:
    def __init__(self, module):
        self.module = module
        self.lines = []
        self.missing = []

    def text_of(self, obj, name):
        doc = obj.__doc__ if obj.__doc__ else None
        if not doc:
            self.missing.append(name)
            return ""
        return verbatim(doc)

    def function(self, name, function):
        self.lines += ["### " + name + signature(function) +
                       " {#python_" + name + "}", "",
                       self.text_of(function, "qernsmgr." + name)]

    def methods(self, cls, name):
        for method_name, member in vars(cls).items():
            if method_name.startswith("_"):
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if isinstance(member, property):
                self.lines += ["#### " + method_name + " (property)", "",
                               self.text_of(member, name + "." + method_name)]
            elif inspect.isfunction(member):
                self.lines += ["#### " + method_name + signature(member)
                               .replace("(self, ", "(").replace("(self)", "()"),
                               "", self.text_of(member, name + "." + method_name)]

    def cls(self, name, cls):
        bases = [b.__name__ for b in cls.__bases__ if b is not object]
        kind = "exception" if issubclass(cls, BaseException) else "class"
        heading = "### " + kind + " " + name
        if issubclass(cls, tuple) and hasattr(cls, "_fields"):
            heading += "(" + ", ".join(cls._fields) + ")"
        elif "__init__" in vars(cls):
            heading += signature(cls)
        if bases:
            heading += " — based on " + ", ".join(bases)
        self.lines += [heading + " {#python_" + name + "}", "",
                       self.text_of(cls, "qernsmgr." + name)]
        if "__enter__" in vars(cls) and "__exit__" in vars(cls):
            self.lines += ["Usable in a `with` block, which closes it.", ""]
        self.methods(cls, "qernsmgr." + name)

    def write(self):
        module = self.module
        self.lines += ["# The Python module qernsmgr {#python_module}", "",
                       "`import qernsmgr` (bindings/python; installed with "
                       "the library) uses the library through ctypes: the "
                       "same functions, results and threads as the C "
                       "interface (see the [main page](index.html)).", "",
                       self.text_of(module, "qernsmgr")]
        public = [(name, getattr(module, name)) for name in module.__all__]
        functions = [(n, o) for n, o in public if inspect.isfunction(o)]
        classes = [(n, o) for n, o in public if inspect.isclass(o)]
        if functions:
            self.lines += ["## Functions", ""]
            for name, function in functions:
                self.function(name, function)
        if classes:
            self.lines += ["## Classes", ""]
            for name, cls in classes:
                self.cls(name, cls)
        constants = [(n, v) for n, v in vars(module).items()
                     if n.isupper() and not n.startswith("_") and
                     isinstance(v, int) and not isinstance(v, bool)]
        if constants:
            self.lines += ["## Constants", "",
                           "The result codes and device states of the C "
                           "interface, under their names without the "
                           "`QERNMGR_` prefix.", "",
                           "| Name | Value | result_text() |",
                           "|------|-------|---------------|"]
            text = getattr(module, "result_text", None)
            for name, value in constants:
                self.lines.append("| `%s` | %d | %s |" % (
                    name, value, text(value) if text else ""))
            self.lines.append("")
        return "\n".join(self.lines) + "\n"


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    sys.dont_write_bytecode = True
    sys.path.insert(0, sys.argv[1])
    import qernsmgr  # noqa: E402 (from the directory given)
    page = Page(qernsmgr)
    text = page.write()
    if page.missing:
        print("python_reference.py: no docstring: " + ", ".join(page.missing),
              file=sys.stderr)
        return 1
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
