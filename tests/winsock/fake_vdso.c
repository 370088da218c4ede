/* A library that hands the programs it is preloaded into a vDSO of its own:
 * it defines only getauxval, and for AT_SYSINFO_EHDR answers the address of
 * a small ELF image made here, whose one symbol, the vDSO's clock_gettime,
 * is a function of this library that tells the real time moved by
 * FAKE_VDSO_SHIFT seconds. A sockets module that took the vDSO from
 * getauxval would read its schedules' hours by that clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__aarch64__)
#define VDSO_CLOCK_NAME "__kernel_clock_gettime"
#else
#define VDSO_CLOCK_NAME "__vdso_clock_gettime"
#endif

static long shift;

static int FakeClockGettime(int clock, struct timespec* time) {
  if (syscall(SYS_clock_gettime, clock, time) != 0) return -1;
  time->tv_sec += shift;
  return 0;
}

/* The image: header, one PT_LOAD and one PT_DYNAMIC, the dynamic entries,
 * a SysV hash table of one bucket, two symbols (the null one and the
 * clock), their names. Offsets and addresses are the same, as in the
 * kernel's vDSO. */
struct Image {
  ElfW(Ehdr) header;
  ElfW(Phdr) programs[2];
  ElfW(Dyn) dynamic[6];
  ElfW(Word) hash[5];
  ElfW(Sym) symbols[2];
  char strings[32];
};

static struct Image* MakeImage(void) {
  struct Image* image =
      mmap(NULL, sizeof *image, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (image == MAP_FAILED) return NULL;
  const char* text = getenv("FAKE_VDSO_SHIFT");
  shift = text != NULL ? atol(text) : 0;
  uintptr_t base = (uintptr_t)image;
  memcpy(image->header.e_ident, ELFMAG, SELFMAG);
  image->header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  image->header.e_ident[EI_DATA] = ELFDATA2LSB;
  image->header.e_ident[EI_VERSION] = EV_CURRENT;
  image->header.e_type = ET_DYN;
  image->header.e_version = EV_CURRENT;
  image->header.e_phoff = offsetof(struct Image, programs);
  image->header.e_ehsize = sizeof image->header;
  image->header.e_phentsize = sizeof image->programs[0];
  image->header.e_phnum = 2;
  image->programs[0].p_type = PT_LOAD;
  image->programs[0].p_filesz = image->programs[0].p_memsz = sizeof *image;
  image->programs[1].p_type = PT_DYNAMIC;
  image->programs[1].p_offset = image->programs[1].p_vaddr = offsetof(struct Image, dynamic);
  image->programs[1].p_filesz = image->programs[1].p_memsz = sizeof image->dynamic;
  image->dynamic[0].d_tag = DT_HASH;
  image->dynamic[0].d_un.d_ptr = offsetof(struct Image, hash);
  image->dynamic[1].d_tag = DT_SYMTAB;
  image->dynamic[1].d_un.d_ptr = offsetof(struct Image, symbols);
  image->dynamic[2].d_tag = DT_STRTAB;
  image->dynamic[2].d_un.d_ptr = offsetof(struct Image, strings);
  image->dynamic[3].d_tag = DT_STRSZ;
  image->dynamic[3].d_un.d_val = sizeof image->strings;
  image->dynamic[4].d_tag = DT_SYMENT;
  image->dynamic[4].d_un.d_val = sizeof image->symbols[0];
  image->dynamic[5].d_tag = DT_NULL;
  /* nbucket 1, nchain 2, bucket[0] = 1, chain = {0, 0}. */
  image->hash[0] = 1;
  image->hash[1] = 2;
  image->hash[2] = 1;
  strcpy(image->strings + 1, VDSO_CLOCK_NAME);
  image->symbols[1].st_name = 1;
  image->symbols[1].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
  image->symbols[1].st_shndx = 1;
  image->symbols[1].st_value = (uintptr_t)&FakeClockGettime - base;
  mprotect(image, sizeof *image, PROT_READ);
  return image;
}

__attribute__((visibility("default"))) unsigned long getauxval(unsigned long type) {
  static struct Image* image;
  if (type == AT_SYSINFO_EHDR) {
    if (image == NULL) image = MakeImage();
    return (unsigned long)image;
  }
  unsigned long (*real)(unsigned long) =
      (unsigned long (*)(unsigned long))dlsym(RTLD_NEXT, "getauxval");
  return real != NULL ? real(type) : 0;
}
