/*
 * Joins plain text: "./logs" keeps its dot, and nothing is normalised.
 */
#include "api/log_path.h"

#include "api/api_os.h"
#include "log/log_os.h"

std::string MakeFullPath(const std::string& strText) {
  if (!strText.empty() && strText[0] != '.') return strText;
  return GetCurDir() + qern_log_os::PathSeparator() + NativeSlashes(strText);
}
