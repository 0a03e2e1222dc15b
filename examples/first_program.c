/*
 * first_program.c - the shortest use of QERNSMgr: list the ports.
 *
 * Usage: qernsmgr-first-program [LOG_DIR]   (default: the current directory)
 * Starts the library, prints every device and its ports, and stops it.
 * Exits 0 when the list was read, 1 when not.
 */
#include <QERNSMgr.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  QERN_PORT_INFO* info;
  int32_t rc, i, j;
  /* Opens LOG_DIR/QERNSMgr.log and connects to the server. */
  rc = QERNMGR_Init(argc > 1 ? argv[1] : ".");
  if (rc != QERNMGR_SUCCESS) {
    fprintf(stderr, "QERNMGR_Init: %s\n", QERNMGR_ResultText(rc));
    return 1;
  }
  info = malloc(sizeof *info); /* 286,980 bytes: not on the stack */
  rc = info ? QERNMGR_EnumeratePortInfo(info) : QERNMGR_ERR_FAILED;
  for (i = 0; rc == QERNMGR_SUCCESS && i < info->lEntryCount &&
              i < QERN_PORT_MAX_ENTRIES;
       ++i) {
    const QERN_PORT_ENTRY* entry = &info->entries[i];
    printf("%.128s\n", entry->szEntryText);
    for (j = 0; j < entry->lItemCount && j < QERN_PORT_MAX_ITEMS; ++j)
      printf("  port %d: %.256s\n", (int)entry->items[j].lValue1,
             entry->items[j].szItemText);
  }
  if (rc != QERNMGR_SUCCESS)
    fprintf(stderr, "QERNMGR_EnumeratePortInfo: %s\n", QERNMGR_ResultText(rc));
  free(info);
  QERNMGR_Release(); /* stops the library's threads */
  return rc == QERNMGR_SUCCESS ? 0 : 1;
}
