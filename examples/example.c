/*
 * example.c - the whole use of QERNSMgr in one page.
 *
 * Usage: qernsmgr-example [LOG_DIR [PORT [COMMAND]]]
 * Logs to LOG_DIR, or to the per-user directory $XDG_STATE_HOME/qernsmgr
 * (else ~/.local/state/qernsmgr; Windows: %LOCALAPPDATA%\qernsmgr),
 * created when missing. Lists the ports. Then sends COMMAND (default
 * "ATI") with a carriage return to PORT, or, without PORT, to each free
 * port in turn until one answers (a device may have several ports, and
 * only some speak AT), prints what the device answers until OK or ERROR,
 * closes the port and ends: 0 when a port answered, 1 when none did (or a
 * port could not be opened: the library says why).
 */
#include <QERNSMgr.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_os.h"

#define MAX_PORTS 64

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

/* Prints the list; fills `free` with the free ports. Returns their count. */
static int ListPorts(int32_t* freePorts) {
  QERN_PORT_INFO* info = malloc(sizeof *info); /* 286,980 bytes */
  int32_t i, j, rc;
  int count = 0;
  if (!info) return 0;
  rc = QERNMGR_EnumeratePortInfo(info);
  printf("enumerate: %d, %d device(s)\n", (int)rc, (int)info->lEntryCount);
  for (i = 0; rc == QERNMGR_SUCCESS && i < info->lEntryCount &&
              i < QERN_PORT_MAX_ENTRIES;
       ++i) {
    const QERN_PORT_ENTRY* entry = &info->entries[i];
    printf("  %.128s\n", entry->szEntryText);
    for (j = 0; j < entry->lItemCount && j < QERN_PORT_MAX_ITEMS; ++j) {
      const QERN_PORT_ITEM* item = &entry->items[j];
      /* lValue2 (Linux daemon): 0 free, 1 open by a client, 2 held by
       * another program. */
      printf("    port %d: %.256s%s\n", (int)item->lValue1, item->szItemText,
             item->lValue2 == 0 ? "" : " (in use)");
      if (item->lValue2 == 0 && count < MAX_PORTS)
        freePorts[count++] = item->lValue1;
    }
  }
  free(info);
  return count;
}

/* Opens `port`, sends the command, waits up to `waitMs` for the answer and
 * closes the port. Returns 1 when the device answered. */
static int Converse(int32_t port, const char* command, int waitMs) {
  char line[256];
  int32_t rc, sendResult = 0;
  int waited;
  g_answered = 0;
  printf("state of port %d: %d\n", (int)port, (int)QERNMGR_GetPortState(port));
  QERNMGR_RegisterCommDataReadCallback(OnData, port); /* before the open */
  rc = QERNMGR_Open(port);
  printf("open port %d: %d\n", (int)port, (int)rc);
  if (rc != QERNMGR_SUCCESS) {
    char why[512];
    QERNMGR_GetLastFailure(why, (int32_t)sizeof why);
    printf("cannot open port %d: %s: %s\n", (int)port, QERNMGR_ResultText(rc),
           why);
  }
  if (rc == QERNMGR_SUCCESS) {
    snprintf(line, sizeof line, "%s\r", command);
    rc = QERNMGR_Write(port, line, (int32_t)strlen(line), 0, &sendResult);
    printf("write \"%s\": %d\n", command, (int)rc);
    for (waited = 0; rc == QERNMGR_SUCCESS && !g_answered && waited < waitMs;
         waited += 50)
      ExamplePause(50); /* the answer arrives through OnData */
    printf("close port %d: %d\n", (int)port, (int)QERNMGR_Close(port));
  }
  QERNMGR_UnRegisterCommDataReadCallback(OnData, port);
  if (!g_answered) printf("no answer from port %d\n", (int)port);
  return g_answered;
}

int main(int argc, char** argv) {
  const char* command = argc > 3 ? argv[3] : "ATI";
  char dir[1024];
  const char* logDir = argc > 1 ? argv[1] : ExampleLogDir(dir, sizeof dir);
  int32_t ports[MAX_PORTS];
  int count, i, answered = 0;
  if (!logDir) {
    fprintf(stderr,
            "usage: %s [LOG_DIR [PORT [COMMAND]]] (no per-user "
            "directory for the log)\n",
            argv[0]);
    return 2;
  }
  if (QERNMGR_Init(logDir) != QERNMGR_SUCCESS) return 1;
  QERNMGR_RegisterDeviceStateProcessCallback(OnDeviceState);
  count = ListPorts(ports);
  if (argc > 2) {
    answered = Converse(atoi(argv[2]), command, 5000);
  } else if (count == 0) {
    printf("no port to use\n");
  } else {
    /* A port that does not speak AT stays silent: a short wait each. */
    for (i = 0; i < count && !answered; ++i)
      answered = Converse(ports[i], command, 1000);
    if (!answered) printf("no port answered\n");
  }
  QERNMGR_UnRegisterDeviceStateProcessCallback(OnDeviceState);
  printf("release: %d\n", (int)QERNMGR_Release());
  return answered ? 0 : 1;
}
