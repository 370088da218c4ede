/*
 * varnosk.h -- the interface of the Lumarkin options library, varnosk.dll.
 *
 * The library owns the filter's options record with its defaults and three
 * scan lists, the violation log "FILT.LOG", and the stored options. The
 * configuration program and the filter engine link it and call the functions
 * below; an engine built apart from the system uses this header alone.
 *
 * This header is the library's whole interface: whatever it does not declare
 * is not part of it.
 *
 * Conventions
 *  - Plain C functions over plain records. Results are 16-bit integers, 1 for
 *    success and 0 for failure, unless a function says otherwise.
 *  - Records and lists are read and written in place at the offsets pinned
 *    below. The record refers to its three lists by 32-bit far pointers
 *    (selector in the high word, offset in the low word);
 *    VARNOSK_ResolveFarPointer turns one into an address.
 *  - Texts are UTF-8 and zero-terminated; a fixed field's limit is in bytes.
 *  - The library's export names are the mixed-case names below. The old
 *    platform's ordinals (WEP 1, VARNOSK_Free 10 ... VARNOSK_ReadNextLogLine
 *    21) have no counterpart in this platform's libraries: bind by name. The
 *    system's own loader (LoadLibrary/GetProcAddress) matches names without
 *    regard to case.
 *  - Stored options and "FILT.LOG" live in the Windows directory, so every
 *    program sees the same ones whatever its current directory.
 *  - Library-wide values (the time of the last log line, the one log-reading
 *    stream) are kept per process: "the first append since the library was
 *    loaded" means loaded by that process, and two appending processes may
 *    each write a time header.
 *  - The functions may be called from several threads of a process; a record
 *    and its lists are the caller's to guard.
 */
#ifndef VARNOSK_H
#define VARNOSK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARNOSK_BUILDING)
#define VARNOSK_EXTERN __attribute__((visibility("default")))
#else
#define VARNOSK_EXTERN
#endif

/* Four 16-bit flags of one violation level: 0 off, any other value on. */
typedef struct LevelActions {
  uint16_t Censor;
  uint16_t Log;
  uint16_t Email;
  uint16_t Disconnect;
} LevelActions;

/* The 500-byte options record, little-endian, no gaps. */
typedef struct OptionsRecord {
  uint16_t EnableSystem;             /*   0 */
  uint16_t EnableLogging;            /*   2 */
  uint16_t EnableNotification;       /*   4 */
  uint16_t EnablePhraseScanning;     /*   6 */
  uint16_t EnableDomainScanning;     /*   8 */
  uint16_t EnableNewsGroupsScanning; /*  10 */
  char SupervisorName[128];          /*  12, at most 127 bytes and NUL */
  char SupervisorAddress[128];       /* 140 */
  char MailHost[128];                /* 268, travels with the record */
  int32_t MailPort;                  /* 396, travels with the record */
  /* 400: the verifier of the access password (never the password itself),
   * or empty for "no password". Use the password calls below. */
  char Password[64];
  LevelActions Levels[3]; /* 464, levels 1, 2, 3 */
  uint32_t PhraseList;    /* 488, far pointer to a ScanList */
  uint32_t DomainList;    /* 492 */
  uint32_t NewsGroupList; /* 496 */
} OptionsRecord;

/* One list entry: a violation level (1, 2 or 3, stored unchecked) and a
 * text of at most 127 bytes. */
typedef struct ScanElement {
  uint16_t Level;
  char Text[128];
} ScanElement;

/* Up to 63 entries in 64 slots; slot i lies at offset 2 + 130 * i.
 *
 * How the filter engine reads the entries (the library itself never parses
 * a text; phrase/matcher.h and format/image_view.h hold the full rules):
 *  - PhraseList: patterns, one or more groups "[alt,alt,...]" one after
 *    another; an empty alternative makes its group optional ("[,hole]").
 *    ASCII letters match without regard to case, other bytes (UTF-8) as
 *    they are. Between two groups any run of non-word bytes (blanks,
 *    punctuation, line breaks) or nothing may stand, so
 *    "[ass,cunt,twat][,hole]" finds "asshole" and "ass hole"; a blank
 *    inside an alternative stands for one or more non-word bytes. A match
 *    begins and ends at a word boundary (word bytes: letters, digits, bytes
 *    0x80 and above), so "[sex]" fires neither in "Essex" nor in "sextant".
 *    A plain word without brackets is taken as one group.
 *  - DomainList: host names or IP addresses. A name matches itself and
 *    every name below it ("example.com" matches "www.example.com", not
 *    "badexample.com"), without regard to case or a trailing dot; a
 *    "scheme://", a path, a port and a leading "*." are ignored. An address
 *    (IPv4 or IPv6) matches a connection to it.
 *  - NewsGroupList: group names, matched whole, without regard to case. */
typedef struct ScanList {
  int16_t Count;
  ScanElement Elements[64];
} ScanList;

#define VARNOSK_MAX_ELEMENTS 63
#define VARNOSK_LOG_LINE_BUFFER 255 /* the least a log-reading buffer holds */

#ifdef __cplusplus
static_assert(sizeof(LevelActions) == 8, "LevelActions is 8 bytes");
static_assert(sizeof(OptionsRecord) == 500, "OptionsRecord is 500 bytes");
static_assert(offsetof(OptionsRecord, EnableSystem) == 0, "layout");
static_assert(offsetof(OptionsRecord, EnableNewsGroupsScanning) == 10, "layout");
static_assert(offsetof(OptionsRecord, SupervisorName) == 12, "layout");
static_assert(offsetof(OptionsRecord, SupervisorAddress) == 140, "layout");
static_assert(offsetof(OptionsRecord, MailHost) == 268, "layout");
static_assert(offsetof(OptionsRecord, MailPort) == 396, "layout");
static_assert(offsetof(OptionsRecord, Password) == 400, "layout");
static_assert(offsetof(OptionsRecord, Levels) == 464, "layout");
static_assert(offsetof(OptionsRecord, PhraseList) == 488, "layout");
static_assert(offsetof(OptionsRecord, DomainList) == 492, "layout");
static_assert(offsetof(OptionsRecord, NewsGroupList) == 496, "layout");
static_assert(sizeof(ScanElement) == 130, "ScanElement is 130 bytes");
static_assert(offsetof(ScanElement, Text) == 2, "layout");
static_assert(sizeof(ScanList) == 8322, "ScanList is 8322 bytes");
static_assert(offsetof(ScanList, Elements) == 2, "layout");
#else
_Static_assert(sizeof(OptionsRecord) == 500, "OptionsRecord is 500 bytes");
_Static_assert(sizeof(ScanElement) == 130, "ScanElement is 130 bytes");
_Static_assert(sizeof(ScanList) == 8322, "ScanList is 8322 bytes");
#endif

/* ---- Far pointers --------------------------------------------------------
 * VARNOSK_ResolveFarPointer: the ScanList a 32-bit far pointer of this
 * process's global memory stands for (the record's PhraseList, DomainList,
 * NewsGroupList). Only a whole list block named at offset 0 is a list: the
 * result is null for 0, for an unknown or freed selector, for any other
 * offset and for a block of another size (the record's own, say). The
 * library's own calls treat such a list field as a null list. */
VARNOSK_EXTERN void* VARNOSK_ResolveFarPointer(uint32_t farPointer);

/* ---- Record lifecycle ----------------------------------------------------
 * VARNOSK_Alloc: a new record, all zero, with three empty lists.
 *   Returns null when memory is short (nothing stays allocated then).
 * VARNOSK_Free: frees the record's three lists and the record: the blocks
 *   VARNOSK_Alloc gave it, whatever its list fields hold by then (a list
 *   field set to 0 does not keep its list from being freed). Returns 1. A
 *   null record, or one that VARNOSK_Alloc did not return or that was freed
 *   already, does nothing.
 * VARNOSK_Load: writes the defaults into the record (the default entries are
 *   appended behind what each list holds), then the stored options over
 *   them, each stored list replacing the list whole. Returns 1 (also when
 *   nothing is stored or the stored file was damaged: the defaults stay, and
 *   a damaged, truncated, foreign or newer file is renamed aside to
 *   "VARNOSK.DAT.damaged-<time>-<process>"; VARNOSK_GetLoadProblem tells
 *   what was found). A null record does nothing and
 *   returns 0. The stored options are "VARNOSK.DAT" in the Windows directory.
 * VARNOSK_GetLoadProblem: what the calling thread's last VARNOSK_Load found
 *   wrong with the stored options, so that a program can tell the user.
 *   Returns 0 when nothing was wrong (the stored options were taken, none
 *   were stored, or this thread has not loaded yet), 1 when they were
 *   damaged (truncated, altered or not the library's), 2 when a newer
 *   version of the library wrote them. On 1 and 2 that load left the
 *   defaults in force, the default password among them. `buffer`, of `size`
 *   bytes, receives the full path under which the file was kept aside, or an
 *   empty text when it was not renamed (or on 0, or when the path does not
 *   fit); a null buffer or a size of 0 receives nothing.
 * VARNOSK_Save: stores every setting and the three lists, replacing the
 *   stored file atomically (written beside it, flushed to disk, renamed over
 *   it; mode 0600, or 0640 when the Windows directory has its set-group-id
 *   bit, as the folder shared by the supervisors and the service of
 *   supervised accounts has). Returns 1 when stored, 0 when it failed; errno then
 *   tells why (ENOSPC for a full disk, EISDIR for a folder in the way...)
 *   and the old stored options stay. A list whose Count lies outside 0..63
 *   is refused with 0 (errno EINVAL), since a load could not take it back.
 *   A null record returns 0. The record is not changed. New files of
 *   earlier saves that were killed halfway ("VARNOSK.DAT.new-*", claimed by
 *   no process, unchanged for 10 seconds) are removed. */
VARNOSK_EXTERN OptionsRecord* VARNOSK_Alloc(void);
VARNOSK_EXTERN int16_t VARNOSK_Free(OptionsRecord* record);
VARNOSK_EXTERN int16_t VARNOSK_Load(OptionsRecord* record);
VARNOSK_EXTERN int16_t VARNOSK_GetLoadProblem(char* buffer, uint16_t size);
VARNOSK_EXTERN int16_t VARNOSK_Save(OptionsRecord* record);

/* ---- Scan lists ----------------------------------------------------------
 * The record argument is not used; pass the record that owns the list.
 * VARNOSK_GetScanElement: address of slot `index` of the list (no copy, no
 *   check of the index against Count); null for a null list or an index
 *   outside the 64 slots.
 * VARNOSK_AddScanElement: copies all 130 bytes of `element` into slot Count
 *   and counts it. Returns 1 added, 0 refused: the list holds 63 entries (or
 *   its Count lies outside 0..63), or list or element is null.
 * VARNOSK_DeleteScanElement: removes entry `index`, closing the gap. An
 *   index outside 0..Count-1, an empty list or a Count outside 0..63 change
 *   nothing. Returns 1. */
VARNOSK_EXTERN ScanElement* VARNOSK_GetScanElement(OptionsRecord* record, ScanList* list,
                                                   int16_t index);
VARNOSK_EXTERN int16_t VARNOSK_AddScanElement(OptionsRecord* record, ScanList* list,
                                              const ScanElement* element);
VARNOSK_EXTERN int16_t VARNOSK_DeleteScanElement(OptionsRecord* record, ScanList* list,
                                                 int16_t index);

/* ---- Violation log "FILT.LOG" in the Windows directory ------------------
 * Only a regular file is the log: anything else under its name (a pipe, a
 * folder) is treated as a log that cannot be opened, without waiting on it.
 * VARNOSK_AddLineToLogFile: appends `text` as one line (CR LF), preceded by
 *   a time-header block (empty line, "Fri Mar 03 14:05:09 1995", empty line)
 *   when more than 300 seconds passed since this process's last append, or
 *   on its first (none when the clock was set back meanwhile). The whole
 *   append reaches the file in one write, so appends of several processes
 *   never interleave. An append that would take FILT.LOG past 8 MiB
 *   first renames it to FILT.LOG.1 (the older part, replaced each time)
 *   and begins a new FILT.LOG. A new FILT.LOG is 0660 in a Windows
 *   directory its group may write in (as the supervised accounts' folders,
 *   shared by the service and the supervisors), whatever the caller's
 *   umask; elsewhere 0666 less the umask. There a log the caller may not
 *   write is first copied into a new one of the caller's, 0660, renamed
 *   over it (the old one not followed when it is a link). Returns 1
 *   when the file could be opened, 0 otherwise (or for a null text).
 * VARNOSK_ClearLogFile: deletes the log, both parts. Returns 1.
 * VARNOSK_GetLogFileData: returns null.
 * VARNOSK_ReadFirstLogLine: begins a reading (ending any other of this
 *   process) and reads the first line: of FILT.LOG.1 when there is one,
 *   whose lines come before FILT.LOG's. VARNOSK_ReadNextLogLine: reads the
 *   next. Each stores at most 254 bytes and a NUL into `buffer` (at least
 *   255 bytes), without the line end; a longer line comes in pieces. Return
 *   1 when a line was stored, 0 at the end (the reading is then over), when
 *   there is no log, when no reading was begun, or for a null buffer. */
VARNOSK_EXTERN int16_t VARNOSK_AddLineToLogFile(const char* text);
VARNOSK_EXTERN int16_t VARNOSK_ClearLogFile(void);
VARNOSK_EXTERN void* VARNOSK_GetLogFileData(void);
VARNOSK_EXTERN int16_t VARNOSK_ReadFirstLogLine(char* buffer);
VARNOSK_EXTERN int16_t VARNOSK_ReadNextLogLine(char* buffer);

/* ---- The access password -------------------------------------------------
 * The record's Password field holds a salted Argon2id verifier of the
 * password, never the password itself.
 * VARNOSK_SetPassword: sets the password to `text`: its first 63 bytes,
 *   cut before a UTF-8 character that would cross the 63rd byte (bytes that
 *   form no well-formed character are cut where they stand, so a cut never
 *   takes more than that character back). Returns 1 when set; 0, with the
 *   field unchanged, for an empty text (an empty password is never set),
 *   when hashing failed, or when an argument is null.
 * VARNOSK_SetDefaultPassword: puts the built-in default password's verifier
 *   into the field. Returns 1 (0 for a null record).
 * VARNOSK_CheckPassword: 1 when `text` is the record's password, else 0.
 *   Only the first 63 bytes of `text` count, cut as VARNOSK_SetPassword cuts.
 *   An empty field matches only an empty text; a field that is not a
 *   well-formed verifier matches nothing; 0 for a null argument.
 * Setting and checking take a fraction of a second (a memory-hard hash);
 * VARNOSK_SetDefaultPassword and VARNOSK_Load do not hash. */
VARNOSK_EXTERN int16_t VARNOSK_SetPassword(OptionsRecord* record, const char* text);
VARNOSK_EXTERN int16_t VARNOSK_SetDefaultPassword(OptionsRecord* record);
VARNOSK_EXTERN int16_t VARNOSK_CheckPassword(const OptionsRecord* record, const char* text);

/* ---- Module exit ---------------------------------------------------------
 * WEP: kept for engines written against the old interface. Returns 1. */
VARNOSK_EXTERN int16_t WEP(int16_t code);

#ifdef __cplusplus
}
#endif

#endif /* VARNOSK_H */
