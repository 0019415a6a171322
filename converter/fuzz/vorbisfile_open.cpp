// Part of the sanitized builds' check of their leak checking (missing_ov_clear.cpp) only: what
// libvorbisfile leaves behind when it refuses a file.
//
// When ov_open_callbacks fails on a chain because the headers of a later link cannot be read,
// libvorbisfile 1.3.7 returns without freeing the list of serial numbers that it gathered for that link
// (a few bytes; regressions/ogg/vorbisfile-leak-on-failed-open.ogg is such a file), and where a damaged
// link makes the seekable open fail later, what it decoded of a link's headers (some 35 KB;
// regressions/ogg/vorbisfile-leak-of-headers-on-refused-open.ogg). A caller that reads such a file
// forward instead cannot free it: nothing of a refused open is handed back. A leak suppression
// would have to name a module (the library is stripped of its internal names), and would hide every
// other leak of libvorbisfile's blocks as well, a missing ov_clear of ours among them; and each such
// input would still end with more allocations than frees, which makes libFuzzer give up its leak check
// after every input.
//
// So the check puts this wrapper in front of ov_open_callbacks. It notes the blocks allocated
// during the call, apart from those of the caller's own callbacks (an exception that a callback keeps
// for later, for example). A refused open has been cleared by libvorbisfile and keeps nothing, so the
// blocks of the call still allocated afterwards are unreachable: they are freed here. Nothing is done
// after a successful open, and no leak is suppressed.

#include <dlfcn.h>
#include <sanitizer/allocator_interface.h>

#include <vorbis/vorbisfile.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace {

using open_function = int (*)(void*, OggVorbis_File*, const char*, long, ov_callbacks);

// The blocks of one open call still allocated, in a fixed table: the hooks must not allocate.
struct open_call {
    bool active = false;
    int in_callback = 0;
    bool overflowed = false;
    std::size_t count = 0;
    std::array<const volatile void*, 4096> blocks{};
    ov_callbacks callbacks{};
};

thread_local open_call call;

void note_malloc(const volatile void* block, std::size_t) {
    if (!call.active || call.in_callback > 0) return;
    if (call.count == call.blocks.size()) {
        call.overflowed = true;
        return;
    }
    call.blocks[call.count++] = block;
}

void note_free(const volatile void* block) {
    if (!call.active) return;
    for (std::size_t i = 0; i < call.count; ++i) {
        if (call.blocks[i] == block) {
            call.blocks[i] = call.blocks[--call.count];
            return;
        }
    }
}

const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);

struct in_callback {
    in_callback() { ++call.in_callback; }
    ~in_callback() { --call.in_callback; }
};

std::size_t read_callback(void* destination, std::size_t size, std::size_t count, void* source) {
    const in_callback scope;
    return call.callbacks.read_func(destination, size, count, source);
}

int seek_callback(void* source, ogg_int64_t offset, int whence) {
    const in_callback scope;
    return call.callbacks.seek_func(source, offset, whence);
}

int close_callback(void* source) {
    const in_callback scope;
    return call.callbacks.close_func(source);
}

long tell_callback(void* source) {
    const in_callback scope;
    return call.callbacks.tell_func(source);
}

}  // namespace

extern "C" int ov_open_callbacks(void* source, OggVorbis_File* file, const char* initial, long ibytes,
                                 ov_callbacks callbacks) {
    static const auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "ov_open_callbacks"));
    if (real == nullptr || hooks_installed == 0 || call.active) std::abort();

    call = open_call{};
    call.callbacks = callbacks;
    const ov_callbacks wrapped = {callbacks.read_func ? read_callback : nullptr,
                                  callbacks.seek_func ? seek_callback : nullptr,
                                  callbacks.close_func ? close_callback : nullptr,
                                  callbacks.tell_func ? tell_callback : nullptr};
    call.active = true;
    const int result = real(source, file, initial, ibytes, wrapped);
    call.active = false;

    if (result == 0) {
        // The file reads through the caller's own callbacks from now on.
        file->callbacks = callbacks;
    } else if (!call.overflowed) {
        for (std::size_t i = 0; i < call.count; ++i) std::free(const_cast<void*>(call.blocks[i]));
    }
    // A pointer left in the table would keep a leaked block reachable for the leak checker.
    call = open_call{};
    return result;
}
