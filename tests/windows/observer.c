/*
 * A stub-enabled Tcl extension for the stand-in server, as any C extension is built: `load
 * observer.dll Observer` in a script adds the command `observe NAME`, which registers a thread-exit
 * handler with the Tcl that the library carries, and `panic MESSAGE`, which makes Tcl panic. When Tcl_FinalizeThread runs it on the thread
 * that called `observe`, the handler sets the named event tcl_udf_NAME, and tcl_udf_NAME_locked
 * too where the thread held the loader lock (where waiting for another thread can deadlock).
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tcl.h>

/* The process's loader lock, from its environment block (at these offsets on every Windows). */
static int
HoldsLoaderLock(void)
{
    typedef BOOLEAN (WINAPI *Locked)(CRITICAL_SECTION *);
    Locked locked = (Locked) (void *) GetProcAddress(GetModuleHandleA("ntdll.dll"),
	    "RtlIsCriticalSectionLockedByThread");
    char *teb = (char *) NtCurrentTeb();
#ifdef _WIN64
    char *peb = *(char **) (teb + 0x60);
    CRITICAL_SECTION *lock = *(CRITICAL_SECTION **) (peb + 0x110);
#else
    char *peb = *(char **) (teb + 0x30);
    CRITICAL_SECTION *lock = *(CRITICAL_SECTION **) (peb + 0xa0);
#endif
    return locked == NULL || locked(lock) != 0;
}

static void
Signal(const char *name, const char *suffix)
{
    char full[128];
    HANDLE event;

    snprintf(full, sizeof full, "tcl_udf_%s%s", name, suffix);
    event = OpenEventA(EVENT_MODIFY_STATE, FALSE, full);
    if (event != NULL) {
	SetEvent(event);
	CloseHandle(event);
    }
}

static void
OnThreadExit(ClientData name)
{
    if (HoldsLoaderLock()) {
	Signal((const char *) name, "_locked");
    }
    Signal((const char *) name, "");
    free(name);
}

static int
ObserveCmd(ClientData unused, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void) unused;
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "name");
	return TCL_ERROR;
    }
    Tcl_CreateThreadExitHandler(OnThreadExit, _strdup(Tcl_GetString(objv[1])));
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetString(objv[1]), -1));
    return TCL_OK;
}

/* panic MESSAGE: Tcl_Panic, with no Tcl mutex held, as an extension's own check may. */
static int
PanicCmd(ClientData unused, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    (void) unused;
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "message");
	return TCL_ERROR;
    }
    Tcl_Panic("%s", Tcl_GetString(objv[1]));
    return TCL_ERROR;
}

__declspec(dllexport) int
Observer_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "observe", ObserveCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "panic", PanicCmd, NULL, NULL);
    return TCL_OK;
}
