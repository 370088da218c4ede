/*
 * engine.h -- what a Lumarkin filter engine offers the launcher.
 *
 * The filter engine is the shared library "zanderyl.dll". The launcher,
 * timbrelo.exe, loads it once the sockets module WINSOCK is in memory and
 * drives it through the three entry points below. An engine built apart from
 * the system needs this header and options/varnosk.h, and links varnosk.dll
 * (which lies beside it in the Windows directory).
 *
 * Finding the library
 *   The launcher loads it by the bare name "ZANDERYL.DLL". The loader looks
 *   for it, without regard to case, beside the launcher and then in the
 *   Windows directory; never in the current directory. Install the engine as
 *   zanderyl.dll in the Windows directory. A missing or unloadable library
 *   brings no message: the launcher runs on without an engine and does not
 *   try again until it is started anew.
 *
 * Binding
 *   Right after loading, the launcher looks the entry points up by name, in
 *   the order Start, Stop, Poll; names match without regard to case. Export
 *   them as plain C symbols with default visibility (ZANDERYL_EXPORT below
 *   does both). Any of them may be left out; a missing one is never called:
 *    - without Start nothing is started, but Poll is called all the same;
 *    - without Stop a reload request does nothing, and at the launcher's end
 *      the engine is neither stopped nor unloaded (it goes with the process);
 *    - without Poll the periodic steps do nothing.
 *   Each takes no arguments; whatever it returns is ignored.
 *
 * Order of calls (all on the launcher's one thread)
 *   Start; any number of Polls; for each reload request Stop then Start; at
 *   the end Stop, then the library is unloaded. Nothing is called after the
 *   unload. The library is loaded at most once per run of the launcher.
 *
 * The options and the log
 *   The engine reads the options through the options library: VARNOSK_Alloc
 *   gives a record, VARNOSK_Load fills it with the options as last saved,
 *   VARNOSK_Free returns it. The record's three lists (PhraseList,
 *   DomainList, NewsGroupList) are 32-bit far pointers, not addresses: turn
 *   each into a ScanList address with VARNOSK_ResolveFarPointer, e.g.
 *
 *     const ScanList* phrases =
 *         (const ScanList*)VARNOSK_ResolveFarPointer(record->PhraseList);
 *
 *   The call gives null for a value that is not a live block of this
 *   process; check for it. The address stays valid until VARNOSK_Free of the
 *   record. Violations go to the log with VARNOSK_AddLineToLogFile.
 */
#ifndef LUMARKIN_ENGINE_H
#define LUMARKIN_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZANDERYL_EXPORT __attribute__((visibility("default")))

/* Called once right after the look-ups, and again after each Stop that a
 * reload request causes. On return, filtering runs with the options as last
 * saved. The configuration program waits while a reload's Stop and Start
 * run: return promptly. */
ZANDERYL_EXPORT void ZANDERYL_Start(void);

/* Called on a reload request, followed at once by Start; and when the
 * launcher ends, followed at once by unloading the library. On return,
 * filtering has ended and whatever Start set up is released, so that Start
 * may follow or the library may be unloaded. */
ZANDERYL_EXPORT void ZANDERYL_Stop(void);

/* Called from the launcher's message loop, at most once per 500 ms timer tick
 * and never sooner than 400 ms after the previous step. Does a short piece of
 * periodic work and returns. */
ZANDERYL_EXPORT void ZANDERYL_Poll(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMARKIN_ENGINE_H */
