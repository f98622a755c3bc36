// Traces are taken with the unwinder of the C++ runtime (the one that carries
// exceptions) and looked up with libbacktrace, which reads the program's
// DWARF debug information: function names, source lines and inlined calls.
// The lookup state holds the parsed debug information of every loaded object
// for the rest of the process (libbacktrace cannot release it), so there is
// exactly one, made on first use and shared under a lock.

#include "tessarch/core/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

namespace tessarch {
namespace {

struct CaptureState {
  std::array<std::uintptr_t, StackTrace::kMaxFrames>* addresses;
  std::uint32_t size = 0;
  bool skipped_self = false;
  bool truncated = false;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* data) {
  auto& state = *static_cast<CaptureState*>(data);
  int before_instruction = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!state.skipped_self) {  // the frame of capture() itself
    state.skipped_self = true;
    return _URC_NO_REASON;
  }
  if (state.size == state.addresses->size()) {
    state.truncated = true;
    return _URC_END_OF_STACK;
  }
  // A return address points after its call; the call's own line is the one
  // of the byte before it (a signal frame's address is the instruction itself).
  (*state.addresses)[state.size++] = before_instruction ? ip : ip - 1;
  return _URC_NO_REASON;
}

void ignore_error(void*, const char*, int) {}

std::mutex lookup_mutex;

// Guarded by lookup_mutex; made on first use (a null state means no lookups).
backtrace_state* lookup_state() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/0, ignore_error, nullptr);
  return state;
}

struct SourceLookup {
  std::uintptr_t address;
  std::vector<StackTrace::Frame> frames;  // innermost inlined call first
};

int add_source_frame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& r = *static_cast<SourceLookup*>(data);
  if (function == nullptr && file == nullptr) return 0;
  StackTrace::Frame frame;
  frame.function = demangle(function);
  if (file != nullptr) frame.file = file;
  frame.line = line;
  frame.address = r.address;
  r.frames.push_back(std::move(frame));
  return 0;
}

void take_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  *static_cast<std::string*>(data) = demangle(symbol);
}

// The same types spelt the way one writes them.
std::string shorter_types(std::string name) {
  static const std::pair<std::string_view, std::string_view> kSpellings[] = {
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
       "std::string"},
      {"std::basic_string_view<char, std::char_traits<char> >", "std::string_view"},
      {"::__cxx11::", "::"},
  };
  for (const auto& [long_form, short_form] : kSpellings) {
    for (std::size_t at = name.find(long_form); at != std::string::npos;
         at = name.find(long_form, at + short_form.size()))
      name.replace(at, long_form.size(), short_form);
  }
  // An optimised copy or part of a function is that function: "f(int)
  // [clone .constprop.0]", or "main.cold" for a name that is not mangled.
  if (auto clone = name.find(" [clone "); clone != std::string::npos) name.resize(clone);
  if (name.find('(') == std::string::npos) {
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name;
}

// The object (program or library) that holds the address, with the offset
// into it, for addresses without source information.
std::string object_of(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string_view path = info.dli_fname;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  char offset[32];
  std::snprintf(
      offset, sizeof offset, "+0x%zx",
      static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  return std::string(path) + offset;
}

// The failure's kind and every class it derives from, by name.
void collect_class_names(const std::type_info& type, std::set<std::string>& names) {
  names.insert(demangle(type.name()));
  if (auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type)) {
    collect_class_names(*single->__base_type, names);
  } else if (auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i)
      collect_class_names(*multiple->__base_info[i].__base_type, names);
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A member of one of the classes, or (the way some inlined calls are named)
// one of their constructors by its bare name.
bool is_member_of(const std::string& function, const std::set<std::string>& classes) {
  for (const auto& c : classes) {
    if (starts_with(function, c + "::")) return true;
    std::string_view bare = c;
    if (auto colon = bare.rfind("::"); colon != std::string_view::npos)
      bare.remove_prefix(colon + 2);
    if (function == bare || starts_with(function, std::string(bare) + "(")) return true;
  }
  return false;
}

// Source files of this project are shown relative to its top directory. A
// compiler cache that rewrites paths records them relative to the build
// folder instead ("../../tessarch/..."); the build folders lie below the top
// directory, so dropping the leading "../" gives the same path.
std::string_view shown_file(std::string_view file) {
#ifdef ZETTLOX_SOURCE_DIR
  constexpr std::string_view source_dir = ZETTLOX_SOURCE_DIR;
  if (starts_with(file, source_dir)) file.remove_prefix(source_dir.size());
#endif
  while (starts_with(file, "../")) file.remove_prefix(3);
  return file;
}

}  // namespace

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && demangled != nullptr) ? demangled : name;
  std::free(demangled);
  return result;
}

StackTrace StackTrace::capture() noexcept {
  StackTrace trace;
  CaptureState state{&trace.addresses_};
  _Unwind_Backtrace(collect_frame, &state);
  trace.size_ = state.size;
  trace.truncated_ = state.truncated;
  return trace;
}

std::vector<StackTrace::Frame> StackTrace::frames() const {
  std::vector<Frame> frames;
  std::lock_guard lock(lookup_mutex);
  backtrace_state* state = lookup_state();
  for (std::uint32_t i = 0; i < size_; ++i) {
    const std::uintptr_t address = addresses_[i];
    SourceLookup source{address, {}};
    std::string symbol;
    if (state != nullptr) {
      backtrace_pcinfo(state, address, add_source_frame, ignore_error, &source);
      backtrace_syminfo(state, address, take_symbol, ignore_error, &symbol);
    }
    if (source.frames.empty()) {
      Frame frame;
      frame.function = symbol;
      frame.address = address;
      source.frames.push_back(std::move(frame));
    }
    // The debug information names some functions (those of unnamed
    // namespaces, for one) without their scope; the symbol of the function
    // that holds the address has it.
    Frame& outermost = source.frames.back();
    if (outermost.function.find('(') == std::string::npos && !symbol.empty())
      outermost.function = symbol;
    for (Frame& frame : source.frames) {
      frame.function = shorter_types(std::move(frame.function));
      if (frame.file.empty()) frame.object = object_of(address);
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

namespace {

// A thread takes at most kCapturesPerWindow traces per kCaptureWindow. A
// trace costs about a quarter of a microsecond per call on the stack (a
// throw through the same calls costs about twice that), which matters only
// where failures are made and handled in a loop (a reader that skips notes it
// cannot decode). Such a loop runs out of its share at once, and its later
// failures carry no trace of their own; one that is logged then gets the
// chain of the place where it is logged. The failure that ends a job, made
// after a quiet moment, keeps the chain of its throw.
constexpr int kCapturesPerWindow = 8;
constexpr std::chrono::milliseconds kCaptureWindow{100};

bool capture_allowed() noexcept {
  thread_local std::chrono::steady_clock::time_point window_start;
  thread_local int taken = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start >= kCaptureWindow) {
    window_start = now;
    taken = 0;
  }
  if (taken == kCapturesPerWindow) return false;
  ++taken;
  return true;
}

}  // namespace

TracedFailure::TracedFailure() noexcept
    : trace_(capture_allowed() ? StackTrace::capture() : StackTrace()) {}

std::string format_traceback(const StackTrace& trace, const std::type_info* failure,
                             const std::string& drop_inner_prefix, bool caught_here) {
  std::vector<StackTrace::Frame> frames = trace.frames();

  std::set<std::string> failure_classes;
  if (failure != nullptr) collect_class_names(*failure, failure_classes);
  std::size_t inner = 0;  // innermost calls that belong to the tracing itself
  while (inner < frames.size()) {
    const std::string& f = frames[inner].function;
    if (!(starts_with(f, "tessarch::StackTrace::") || starts_with(f, "tessarch::TracedFailure::") ||
          (!drop_inner_prefix.empty() && starts_with(f, drop_inner_prefix)) ||
          is_member_of(f, failure_classes)))
      break;
    ++inner;
  }
  // The C library's start of the program or of a thread tells nothing.
  static const std::set<std::string, std::less<>> kStartUp = {"_start",
                                                              "__libc_start_main",
                                                              "__libc_start_main_impl",
                                                              "__libc_start_call_main",
                                                              "start_thread",
                                                              "clone",
                                                              "clone3"};
  std::size_t outer = frames.size();
  while (outer > inner && kStartUp.count(frames[outer - 1].function) != 0) --outer;

  std::string text = caught_here ? "Traceback (most recent call last, up to where it was caught):\n"
                                 : "Traceback (most recent call last):\n";
  if (trace.truncated()) text += "  ... (outer calls left out)\n";
  for (std::size_t i = outer; i > inner; --i) {
    const StackTrace::Frame& frame = frames[i - 1];
    text += "  at ";
    text += frame.function.empty() ? std::string("??") : frame.function;
    if (!frame.file.empty()) {
      text += " (";
      text += shown_file(frame.file);
      text += ':';
      text += std::to_string(frame.line);
      text += ')';
    } else if (!frame.object.empty()) {
      text += " (in " + frame.object + ')';
    }
    text += '\n';
  }
  return text;
}

}  // namespace tessarch
