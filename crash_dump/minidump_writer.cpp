#include "minidump_writer.hpp"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

// Everything below the public functions runs inside a signal handler: it calls only
// async-signal-safe system calls and uses the static buffers declared here, never the heap.

namespace kavlith::minidump {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// ---- On-disk records (little-endian, packed to 4 as the format defines them) ----

constexpr u32 kSignature = 0x504d444d;  // "MDMP"
constexpr u32 kVersion = 0xa793;

constexpr u32 kThreadListStream = 3;
constexpr u32 kModuleListStream = 4;
constexpr u32 kMemoryListStream = 5;
constexpr u32 kExceptionStream = 6;
constexpr u32 kSystemInfoStream = 7;
constexpr u32 kMiscInfoStream = 15;
constexpr u32 kLinuxMapsStream = 0x47670009;

constexpr u16 kArchitectureAmd64 = 9;
constexpr u32 kPlatformLinux = 0x8201;
constexpr u32 kCvSignatureElf = 0x4270454c;  // "BpEL": the record holds the raw ELF build id
constexpr u32 kMiscInfoProcessId = 1;
// CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
constexpr u32 kContextAmd64Full = 0x0010000f;

#pragma pack(push, 4)
struct Location {
  u32 size;
  u32 rva;
};
struct Directory {
  u32 type;
  Location location;
};
struct Header {
  u32 signature;
  u32 version;
  u32 stream_count;
  u32 directory_rva;
  u32 checksum;
  u32 time_date_stamp;
  u64 flags;
};
struct MemoryDescriptor {
  u64 start;
  Location memory;
};
struct Thread {
  u32 id;
  u32 suspend_count;
  u32 priority_class;
  u32 priority;
  u64 teb;
  MemoryDescriptor stack;
  Location context;
};
struct ExceptionStream {
  u32 thread_id;
  u32 alignment;
  u32 code;
  u32 flags;
  u64 record;
  u64 address;
  u32 parameter_count;
  u32 unused;
  u64 information[15];
  Location context;
};
struct Module {
  u64 base;
  u32 size;
  u32 checksum;
  u32 time_date_stamp;
  u32 name_rva;
  u32 version_info[13];
  Location cv_record;
  Location misc_record;
  u64 reserved0;
  u64 reserved1;
};
struct SystemInfo {
  u16 processor_architecture;
  u16 processor_level;
  u16 processor_revision;
  u8 processor_count;
  u8 product_type;
  u32 major_version;
  u32 minor_version;
  u32 build_number;
  u32 platform_id;
  u32 csd_version_rva;
  u16 suite_mask;
  u16 reserved;
  u32 vendor_id[3];
  u32 version_information;
  u32 feature_information;
  u32 amd_extended_cpu_features;
};
struct MiscInfo {
  u32 size;
  u32 flags1;
  u32 process_id;
  u32 process_create_time;
  u32 process_user_time;
  u32 process_kernel_time;
};
struct ContextAmd64 {
  u64 home[6];
  u32 context_flags;
  u32 mx_csr;
  u16 cs, ds, es, fs, gs, ss;
  u32 eflags;
  u64 dr0, dr1, dr2, dr3, dr6, dr7;
  u64 rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  u64 r8, r9, r10, r11, r12, r13, r14, r15;
  u64 rip;
  u8 flt_save[512];  // the FXSAVE image, as the kernel stores it in the signal frame
  u64 vector_register[26][2];
  u64 vector_control;
  u64 debug_control;
  u64 last_branch_to_rip;
  u64 last_branch_from_rip;
  u64 last_exception_to_rip;
  u64 last_exception_from_rip;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rip) == 248);

constexpr u32 kStreamCount = 7;
// Stack captured for the crashing thread: from the stack pointer less the ABI's red zone,
// upwards. 256 KiB holds the native frames of a deep Python call chain without making the file
// large; the rest of an 8 MiB main-thread stack is rarely needed to unwind.
constexpr u64 kRedZone = 128;
constexpr u64 kStackCap = 256 * 1024;
// How far below its stack a thread's stack pointer may be after an overflow (a few frames' worth
// of locals reserved at once) for that stack still to be captured.
constexpr u64 kOverflowReach = 64 * 1024;
constexpr u64 kIpMemoryBefore = 128;  // code around the faulting instruction, for disassembly
constexpr u64 kIpMemoryAfter = 128;

// ---- State prepared before any crash ----

struct Prepared {
  SystemInfo system{};
  char csd_version[256] = {};
  long page_size = 4096;
};
Prepared g_prepared;

// ---- Static working memory for the handler ----

constexpr std::size_t kMapsTextCap = 4 << 20;
constexpr std::size_t kMappingCap = 32768;
constexpr std::size_t kModuleCap = 4096;
constexpr std::size_t kTidCap = 8192;
constexpr std::size_t kPathCap = 4096;

struct Mapping {
  u64 start;
  u64 end;
  u64 offset;
  u64 inode;
  const char* path;
  u32 path_len;
  bool readable;
  bool executable;
};
struct ModuleEntry {
  u64 base;
  u64 size;
  u32 name_rva;
  Location cv_record;
};

char g_maps_text[kMapsTextCap];
std::size_t g_maps_len;
Mapping g_mappings[kMappingCap];
std::size_t g_mapping_count;
ModuleEntry g_modules[kModuleCap];
u32 g_tids[kTidCap];
u16 g_utf16[kPathCap * 2 + 1];
char g_dirents[16384];
u8 g_cv_buffer[4 + 64];
const u8 g_zeros[4096] = {};

// ---- File output ----

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  u32 position() const { return position_; }
  bool ok() const { return ok_; }

  // Writes bytes the handler owns.
  void put(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (ok_ && len > 0) {
      ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      p += n;
      len -= static_cast<std::size_t>(n);
      position_ += static_cast<u32>(n);
    }
  }

  // Writes process memory straight from its address; the kernel reports a page that cannot be
  // read as EFAULT instead of faulting, and that page is written as zeros so sizes still hold.
  void put_memory(u64 address, std::size_t len) {
    while (ok_ && len > 0) {
      ssize_t n = ::write(fd_, reinterpret_cast<const void*>(address), len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EFAULT) {
        u64 page_end = (address | static_cast<u64>(g_prepared.page_size - 1)) + 1;
        std::size_t chunk = static_cast<std::size_t>(page_end - address);
        if (chunk > len) chunk = len;
        put_zeros(chunk);
        address += chunk;
        len -= chunk;
        continue;
      }
      if (n <= 0) {
        ok_ = false;
        return;
      }
      address += static_cast<u64>(n);
      len -= static_cast<std::size_t>(n);
      position_ += static_cast<u32>(n);
    }
  }

  void put_zeros(std::size_t len) {
    while (ok_ && len > 0) {
      std::size_t chunk = len < sizeof(g_zeros) ? len : sizeof(g_zeros);
      put(g_zeros, chunk);
      len -= chunk;
    }
  }

  void align4() { put_zeros((4 - (position_ & 3)) & 3); }

  void rewrite_at_start(const void* data, std::size_t len) {
    if (!ok_) return;
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      ok_ = false;
      return;
    }
    u32 saved = position_;
    put(data, len);
    position_ = saved;
  }

 private:
  int fd_;
  u32 position_ = 0;
  bool ok_ = true;
};

// ---- Small parsers (no libc formatting or conversion routines: none is signal-safe) ----

bool parse_hex(const char*& p, const char* end, u64& value) {
  value = 0;
  const char* start = p;
  for (; p < end; ++p) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value = (value << 4) | digit;
  }
  return p != start;
}

u64 parse_decimal(const char*& p, const char* end) {
  u64 value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<u64>(*p - '0');
  return value;
}

void skip_spaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void skip_field(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
}

// Reads a whole /proc file into `buffer`; returns the length read (truncated at `cap`).
std::size_t read_file(const char* path, char* buffer, std::size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t len = 0;
  while (len < cap) {
    ssize_t n = ::read(fd, buffer + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return len;
}

// "start-end perms offset dev inode   path" per line.
void parse_maps() {
  g_maps_len = read_file("/proc/self/maps", g_maps_text, kMapsTextCap);
  g_mapping_count = 0;
  const char* p = g_maps_text;
  const char* end = g_maps_text + g_maps_len;
  while (p < end && g_mapping_count < kMappingCap) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!line_end) break;  // a line cut by the buffer's cap
    Mapping m{};
    bool good = parse_hex(p, line_end, m.start) && p < line_end && *p++ == '-' &&
                parse_hex(p, line_end, m.end);
    skip_spaces(p, line_end);
    if (good && line_end - p >= 4) {
      m.readable = p[0] == 'r';
      m.executable = p[2] == 'x';
    } else {
      good = false;
    }
    skip_field(p, line_end);
    skip_spaces(p, line_end);
    good = good && parse_hex(p, line_end, m.offset);
    skip_spaces(p, line_end);
    skip_field(p, line_end);  // device
    skip_spaces(p, line_end);
    m.inode = parse_decimal(p, line_end);
    skip_spaces(p, line_end);
    m.path = p;
    m.path_len = static_cast<u32>(line_end - p);
    if (good && m.end > m.start) g_mappings[g_mapping_count++] = m;
    p = line_end + 1;
  }
}

const Mapping* mapping_containing(u64 address) {
  for (std::size_t i = 0; i < g_mapping_count; ++i) {
    if (address >= g_mappings[i].start && address < g_mappings[i].end) return &g_mappings[i];
  }
  return nullptr;
}

// True when [address, address + len) lies in readable mappings, so reading it cannot fault.
bool readable(u64 address, u64 len) {
  if (address + len < address) return false;
  u64 end = address + len;
  while (address < end) {
    const Mapping* m = mapping_containing(address);
    if (!m || !m->readable) return false;
    address = m->end;
  }
  return true;
}

// ---- ELF build id, read from the mapped image ----

bool find_build_id(u64 base, const u8** id, u32* id_len) {
  Elf64_Ehdr ehdr;
  if (!readable(base, sizeof(ehdr))) return false;
  std::memcpy(&ehdr, reinterpret_cast<const void*>(base), sizeof(ehdr));
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0) {
    return false;
  }
  u64 phdrs = base + ehdr.e_phoff;
  if (!readable(phdrs, static_cast<u64>(ehdr.e_phnum) * sizeof(Elf64_Phdr))) return false;
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(phdrs);

  // The lowest mapping of the file holds the first loadable segment; the load bias maps the
  // file's virtual addresses to where they are in this process.
  u64 first_vaddr = ~u64{0};
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < first_vaddr) first_vaddr = ph[i].p_vaddr;
  }
  if (first_vaddr == ~u64{0}) return false;
  u64 bias = base - (first_vaddr & ~static_cast<u64>(g_prepared.page_size - 1));

  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    u64 note = bias + ph[i].p_vaddr;
    u64 note_end = note + ph[i].p_memsz;
    if (!readable(note, ph[i].p_memsz)) continue;
    while (note + sizeof(Elf64_Nhdr) <= note_end) {
      const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(note);
      u64 name = note + sizeof(Elf64_Nhdr);
      u64 desc = name + ((static_cast<u64>(nh->n_namesz) + 3) & ~u64{3});
      u64 next = desc + ((static_cast<u64>(nh->n_descsz) + 3) & ~u64{3});
      if (next > note_end || next <= note) break;
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 &&
          std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0 && nh->n_descsz > 0 &&
          nh->n_descsz <= 64) {
        *id = reinterpret_cast<const u8*>(desc);
        *id_len = nh->n_descsz;
        return true;
      }
      note = next;
    }
  }
  return false;
}

// ---- Strings ----

// MINIDUMP_STRING: byte length, UTF-16LE text, a 16-bit terminator not counted in the length.
// Invalid UTF-8 becomes U+FFFD.
u32 put_string(Output& out, const char* text, std::size_t len) {
  if (len > kPathCap) len = kPathCap;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < len) {
    u8 c = static_cast<u8>(text[i]);
    u32 cp = 0xfffd;
    std::size_t need = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f, need = 1;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f, need = 2;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07, need = 3;
    }
    ++i;
    if (need > 0) {
      if (i + need > len) {
        cp = 0xfffd;
        i = len;
      } else {
        for (std::size_t k = 0; k < need; ++k) {
          u8 cont = static_cast<u8>(text[i + k]);
          if ((cont & 0xc0) != 0x80) {
            cp = 0xfffd;
            need = k;
            break;
          }
          cp = (cp << 6) | (cont & 0x3f);
        }
        i += need;
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      g_utf16[units++] = static_cast<u16>(0xd800 | (cp >> 10));
      g_utf16[units++] = static_cast<u16>(0xdc00 | (cp & 0x3ff));
    } else {
      g_utf16[units++] = static_cast<u16>(cp);
    }
  }
  g_utf16[units] = 0;
  out.align4();
  u32 rva = out.position();
  u32 bytes = static_cast<u32>(units * 2);
  out.put(&bytes, sizeof(bytes));
  out.put(g_utf16, (units + 1) * 2);
  return rva;
}

// ---- Streams ----

void fill_context(const ucontext_t* uc, ContextAmd64& ctx) {
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.context_flags = kContextAmd64Full;
  const greg_t* g = uc->uc_mcontext.gregs;
  auto reg = [g](int index) { return static_cast<u64>(g[index]); };
  ctx.rax = reg(REG_RAX);
  ctx.rcx = reg(REG_RCX);
  ctx.rdx = reg(REG_RDX);
  ctx.rbx = reg(REG_RBX);
  ctx.rsp = reg(REG_RSP);
  ctx.rbp = reg(REG_RBP);
  ctx.rsi = reg(REG_RSI);
  ctx.rdi = reg(REG_RDI);
  ctx.r8 = reg(REG_R8);
  ctx.r9 = reg(REG_R9);
  ctx.r10 = reg(REG_R10);
  ctx.r11 = reg(REG_R11);
  ctx.r12 = reg(REG_R12);
  ctx.r13 = reg(REG_R13);
  ctx.r14 = reg(REG_R14);
  ctx.r15 = reg(REG_R15);
  ctx.rip = reg(REG_RIP);
  ctx.eflags = static_cast<u32>(reg(REG_EFL));
  // cs, gs and fs are packed into one 64-bit slot of the signal frame: cs | gs << 16 | fs << 32.
  u64 segments = reg(REG_CSGSFS);
  ctx.cs = static_cast<u16>(segments & 0xffff);
  ctx.gs = static_cast<u16>((segments >> 16) & 0xffff);
  ctx.fs = static_cast<u16>((segments >> 32) & 0xffff);
  if (uc->uc_mcontext.fpregs) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(ctx.flt_save));
    std::memcpy(ctx.flt_save, uc->uc_mcontext.fpregs, sizeof(ctx.flt_save));
    ctx.mx_csr = uc->uc_mcontext.fpregs->mxcsr;
    for (int i = 0; i < 16; ++i) {
      std::memcpy(ctx.vector_register[i], &uc->uc_mcontext.fpregs->_xmm[i], 16);
    }
  }
}

// Captures [start, start + len) clipped to the readable mapping that holds `anchor`.
MemoryDescriptor put_region(Output& out, u64 anchor, u64 before, u64 after) {
  MemoryDescriptor d{};
  const Mapping* m = mapping_containing(anchor);
  if (!m || !m->readable) return d;
  u64 start = anchor - m->start >= before ? anchor - before : m->start;
  u64 end = m->end - anchor > after ? anchor + after : m->end;
  out.align4();
  d.start = start;
  d.memory.rva = out.position();
  d.memory.size = static_cast<u32>(end - start);
  out.put_memory(start, end - start);
  return d;
}

// The crashing thread's stack, from just below the stack pointer up to the top of its mapping.
// After a stack overflow the stack pointer lies below the stack's lowest page, in the guard
// gap (main thread) or the guard page (other threads): the capture then starts at that lowest
// page, which holds the innermost frames.
MemoryDescriptor put_stack(Output& out, u64 sp) {
  const Mapping* m = mapping_containing(sp);
  if (m && m->readable) return put_region(out, sp, kRedZone, kStackCap);
  const Mapping* above = nullptr;
  for (std::size_t i = 0; i < g_mapping_count; ++i) {
    if (g_mappings[i].start > sp) {
      above = &g_mappings[i];
      break;
    }
  }
  if (!above || !above->readable || above->start - sp > kOverflowReach) return MemoryDescriptor{};
  return put_region(out, above->start, 0, kStackCap);
}

std::size_t list_threads(u32 crashing_tid) {
  std::size_t count = 0;
  g_tids[count++] = crashing_tid;
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return count;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, g_dirents, sizeof(g_dirents));
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      const auto* reclen = reinterpret_cast<const unsigned short*>(g_dirents + pos + 16);
      const char* name = g_dirents + pos + 19;  // after d_ino, d_off, d_reclen, d_type
      const char* p = name;
      const char* name_end = name + std::strlen(name);
      u64 tid = parse_decimal(p, name_end);
      if (p == name_end && p != name && tid != crashing_tid && count < kTidCap) {
        g_tids[count++] = static_cast<u32>(tid);
      }
      pos += *reclen;
    }
  }
  ::close(fd);
  return count;
}

}  // namespace

void prepare() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    Prepared& p = g_prepared;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) p.page_size = page;

    SystemInfo& s = p.system;
    s.processor_architecture = kArchitectureAmd64;
    s.platform_id = kPlatformLinux;
    long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    s.processor_count = static_cast<u8>(cpus > 255 ? 255 : (cpus < 1 ? 1 : cpus));
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
      s.vendor_id[0] = ebx;
      s.vendor_id[1] = edx;
      s.vendor_id[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
      unsigned family = (eax >> 8) & 0xf;
      unsigned model = (eax >> 4) & 0xf;
      if (family == 0xf) family += (eax >> 20) & 0xff;
      if (family >= 6) model += ((eax >> 16) & 0xf) << 4;
      s.processor_level = static_cast<u16>(family);
      s.processor_revision = static_cast<u16>((model << 8) | (eax & 0xf));
      s.version_information = eax;
      s.feature_information = edx;
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) s.amd_extended_cpu_features = edx;

    struct utsname u;
    if (::uname(&u) == 0) {
      const char* r = u.release;
      const char* r_end = r + std::strlen(r);
      s.major_version = static_cast<u32>(parse_decimal(r, r_end));
      if (r < r_end && *r == '.') ++r;
      s.minor_version = static_cast<u32>(parse_decimal(r, r_end));
      if (r < r_end && *r == '.') ++r;
      s.build_number = static_cast<u32>(parse_decimal(r, r_end));
      // The same "release version machine" text other Linux dump writers put here.
      std::size_t used = 0;
      const char* parts[] = {u.release, " ", u.version, " ", u.machine};
      for (const char* part : parts) {
        std::size_t n = std::strlen(part);
        if (used + n >= sizeof(p.csd_version)) n = sizeof(p.csd_version) - 1 - used;
        std::memcpy(p.csd_version + used, part, n);
        used += n;
      }
      p.csd_version[used] = '\0';
    }
  });
}

bool write_dump(int fd, int signo, const siginfo_t* info, const ucontext_t* uc) noexcept {
  Output out(fd);
  Directory directory[kStreamCount] = {};
  std::size_t streams = 0;
  auto add_stream = [&](u32 type, u32 rva, u32 size) {
    directory[streams++] = Directory{type, Location{size, rva}};
  };
  const u32 tid = static_cast<u32>(::syscall(SYS_gettid));
  const u32 pid = static_cast<u32>(::getpid());

  // Header and directory are rewritten at the end, once every stream's place is known.
  out.put_zeros(sizeof(Header) + sizeof(directory));
  parse_maps();

  {
    // The version string goes first so that the record can carry its offset.
    SystemInfo system = g_prepared.system;
    system.csd_version_rva =
        put_string(out, g_prepared.csd_version, std::strlen(g_prepared.csd_version));
    out.align4();
    u32 rva = out.position();
    out.put(&system, sizeof(system));
    add_stream(kSystemInfoStream, rva, sizeof(system));
  }

  static ContextAmd64 context;
  fill_context(uc, context);
  out.align4();
  Location context_location{sizeof(context), out.position()};
  out.put(&context, sizeof(context));

  MemoryDescriptor stack = put_stack(out, context.rsp);
  MemoryDescriptor code = put_region(out, context.rip, kIpMemoryBefore, kIpMemoryAfter);

  {
    std::size_t count = list_threads(tid);
    out.align4();
    u32 rva = out.position();
    u32 n = static_cast<u32>(count);
    out.put(&n, sizeof(n));
    for (std::size_t i = 0; i < count; ++i) {
      // Only the crashing thread's registers are known inside the handler; the others are
      // listed by id so a reader sees how many threads there were.
      Thread t{};
      t.id = g_tids[i];
      if (i == 0) {
        t.stack = stack;
        t.context = context_location;
      }
      out.put(&t, sizeof(t));
    }
    add_stream(kThreadListStream, rva, static_cast<u32>(sizeof(n) + count * sizeof(Thread)));
  }

  {
    ExceptionStream e{};
    e.thread_id = tid;
    e.code = static_cast<u32>(signo);
    e.flags = info ? static_cast<u32>(info->si_code) : 0;
    // si_addr means the faulting address only for signals the kernel raised for a fault
    // (si_code > 0); for kill, raise or abort the same bytes hold the sender's pid and uid.
    e.address = info && info->si_code > 0 ? reinterpret_cast<u64>(info->si_addr) : 0;
    e.context = context_location;
    out.align4();
    u32 rva = out.position();
    out.put(&e, sizeof(e));
    add_stream(kExceptionStream, rva, sizeof(e));
  }

  {
    MemoryDescriptor regions[2];
    u32 n = 0;
    if (stack.memory.size) regions[n++] = stack;
    if (code.memory.size) regions[n++] = code;
    out.align4();
    u32 rva = out.position();
    out.put(&n, sizeof(n));
    out.put(regions, n * sizeof(MemoryDescriptor));
    add_stream(kMemoryListStream, rva, static_cast<u32>(sizeof(n) + n * sizeof(MemoryDescriptor)));
  }

  {
    // One module per run of consecutive mappings of the same file that maps code; its base is
    // the run's lowest address, where the ELF header is.
    std::size_t module_count = 0;
    for (std::size_t i = 0; i < g_mapping_count && module_count < kModuleCap;) {
      const Mapping& first = g_mappings[i];
      std::size_t j = i + 1;
      bool code_mapped = first.executable;
      while (j < g_mapping_count && g_mappings[j].inode == first.inode &&
             g_mappings[j].path_len == first.path_len &&
             std::memcmp(g_mappings[j].path, first.path, first.path_len) == 0) {
        code_mapped = code_mapped || g_mappings[j].executable;
        ++j;
      }
      const Mapping& last = g_mappings[j - 1];
      i = j;
      if (!code_mapped || first.path_len == 0 || first.path[0] != '/' || first.offset != 0) {
        continue;
      }
      ModuleEntry& m = g_modules[module_count++];
      m.base = first.start;
      m.size = last.end - first.start;
      m.name_rva = put_string(out, first.path, first.path_len);
      m.cv_record = Location{0, 0};
      const u8* id = nullptr;
      u32 id_len = 0;
      if (find_build_id(first.start, &id, &id_len)) {
        u32 signature = kCvSignatureElf;
        std::memcpy(g_cv_buffer, &signature, 4);
        std::memcpy(g_cv_buffer + 4, id, id_len);
        out.align4();
        m.cv_record = Location{4 + id_len, out.position()};
        out.put(g_cv_buffer, 4 + id_len);
      }
    }
    out.align4();
    u32 rva = out.position();
    u32 n = static_cast<u32>(module_count);
    out.put(&n, sizeof(n));
    for (std::size_t i = 0; i < module_count; ++i) {
      Module record{};
      record.base = g_modules[i].base;
      record.size = static_cast<u32>(g_modules[i].size);
      record.name_rva = g_modules[i].name_rva;
      record.cv_record = g_modules[i].cv_record;
      out.put(&record, sizeof(record));
    }
    add_stream(kModuleListStream, rva, static_cast<u32>(sizeof(n) + module_count * sizeof(Module)));
  }

  {
    MiscInfo misc{};
    misc.size = sizeof(misc);
    misc.flags1 = kMiscInfoProcessId;
    misc.process_id = pid;
    out.align4();
    u32 rva = out.position();
    out.put(&misc, sizeof(misc));
    add_stream(kMiscInfoStream, rva, sizeof(misc));
  }

  {
    out.align4();
    u32 rva = out.position();
    out.put(g_maps_text, g_maps_len);
    add_stream(kLinuxMapsStream, rva, static_cast<u32>(g_maps_len));
  }

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Header header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.stream_count = static_cast<u32>(streams);
  header.directory_rva = sizeof(Header);
  header.time_date_stamp = static_cast<u32>(now.tv_sec);
  static char head[sizeof(Header) + sizeof(directory)];
  std::memcpy(head, &header, sizeof(header));
  std::memcpy(head + sizeof(header), directory, sizeof(directory));
  out.rewrite_at_start(head, sizeof(head));
  return out.ok();
}

}  // namespace kavlith::minidump
