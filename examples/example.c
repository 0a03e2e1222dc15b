/*
 * example.c - the whole use of QERNSMgr in one page.
 *
 * Usage: qernsmgr-example LOG_DIR [PORT [COMMAND]]
 * Lists the ports; then opens PORT (default: the first port of the list),
 * sends COMMAND (default "ATI") with a carriage return, prints what the
 * device answers until OK or ERROR (at most 5 s), closes the port and ends.
 */
#include <QERNSMgr.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pause.h"

static atomic_int g_answered; /* set on a library thread, read by main */

/* Callbacks run on the library's threads with a library lock held: keep
 * them short, and never call QERNMGR_Release from one. Printing is fine. */
static void QERNMGR_CALL OnData(const char* pData, int32_t lLen) {
  printf("data (%d bytes): ", (int)lLen);
  fwrite(pData, 1, (size_t)lLen, stdout);
  printf("\n");
  fflush(stdout);
  /* The bytes are followed by a zero byte: they can be read as text. */
  if (strstr(pData, "OK\r\n") || strstr(pData, "ERROR")) g_answered = 1;
}

static void QERNMGR_CALL OnDeviceState(int32_t lState) {
  printf("device state: %s\n",
         lState == QERNMGR_DEV_STATE_INSERT ? "inserted" : "pulled out");
  fflush(stdout);
}

static int32_t ListPorts(void) {
  QERN_PORT_INFO* info = malloc(sizeof *info); /* 286,980 bytes */
  int32_t first = -1, i, j, rc;
  if (!info) return -1;
  rc = QERNMGR_EnumeratePortInfo(info);
  printf("enumerate: %d, %d device(s)\n", (int)rc, (int)info->lEntryCount);
  for (i = 0; rc == QERNMGR_SUCCESS && i < info->lEntryCount &&
              i < QERN_PORT_MAX_ENTRIES;
       ++i) {
    const QERN_PORT_ENTRY* entry = &info->entries[i];
    printf("  %.128s\n", entry->szEntryText);
    for (j = 0; j < entry->lItemCount && j < QERN_PORT_MAX_ITEMS; ++j) {
      printf("    port %d: %.256s%s\n", (int)entry->items[j].lValue1,
             entry->items[j].szItemText,
             entry->items[j].lValue2 ? " (open)" : "");
      if (first < 0) first = entry->items[j].lValue1;
    }
  }
  free(info);
  return first;
}

int main(int argc, char** argv) {
  const char* command = argc > 3 ? argv[3] : "ATI";
  char line[256];
  int32_t port, rc, sendResult = 0;
  int waited;
  if (argc < 2) {
    fprintf(stderr, "usage: %s LOG_DIR [PORT [COMMAND]]\n", argv[0]);
    return 2;
  }
  if (QERNMGR_Init(argv[1]) != QERNMGR_SUCCESS) return 1;
  QERNMGR_RegisterDeviceStateProcessCallback(OnDeviceState);
  port = ListPorts();
  if (argc > 2) port = atoi(argv[2]);
  if (port < 0) {
    printf("no port to use\n");
    QERNMGR_Release();
    return 1;
  }
  printf("state of port %d: %d\n", (int)port, (int)QERNMGR_GetPortState(port));
  QERNMGR_RegisterCommDataReadCallback(OnData, port); /* before the open */
  rc = QERNMGR_Open(port);
  printf("open port %d: %d\n", (int)port, (int)rc);
  if (rc == QERNMGR_SUCCESS) {
    snprintf(line, sizeof line, "%s\r", command);
    rc = QERNMGR_Write(port, line, (int32_t)strlen(line), 0, &sendResult);
    printf("write \"%s\": %d\n", command, (int)rc);
    for (waited = 0; !g_answered && waited < 5000; waited += 50)
      ExamplePause(50); /* the answer arrives through OnData */
    printf("close port %d: %d\n", (int)port, (int)QERNMGR_Close(port));
  }
  QERNMGR_UnRegisterCommDataReadCallback(OnData, port);
  QERNMGR_UnRegisterDeviceStateProcessCallback(OnDeviceState);
  printf("release: %d\n", (int)QERNMGR_Release());
  return rc == QERNMGR_SUCCESS ? 0 : 1;
}
