// Loading of the FFmpeg libraries. Each is opened by the exact soname of the major version whose headers
// the layer was compiled against (so the function types match), through the dynamic loader's standard
// search only; no path comes from input or from the environment.

#include "ffmpeg_api.hpp"

extern "C" {
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

#include <dlfcn.h>

#include <optional>
#include <string>

namespace audiotoolbox {

namespace {

// The handle of each library; libavutil first, on which the others depend.
struct libraries {
    void* avutil = nullptr;
    void* swresample = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
};

constexpr const char avutil_soname[] = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char swresample_soname[] = "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char avcodec_soname[] = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char avformat_soname[] = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

void close_all(const libraries& opened) {
    for (void* handle : {opened.avformat, opened.avcodec, opened.swresample, opened.avutil}) {
        if (handle != nullptr) dlclose(handle);
    }
}

// The soname of each library by the name the function list gives it.
const char* soname_of(void* libraries::*library) {
    if (library == &libraries::avutil) return avutil_soname;
    if (library == &libraries::swresample) return swresample_soname;
    if (library == &libraries::avcodec) return avcodec_soname;
    return avformat_soname;
}

std::string& failure() {
    static std::string text;
    return text;
}

// Why a library could not be opened. The loader's text starts with the file it could not load: the
// library itself, or a library that it needs, which is then named by that text.
std::string load_failure(const char* soname, const char* loader_text) {
    const std::string text = loader_text != nullptr ? loader_text : "";
    const std::string file = text.substr(0, text.find(':'));
    const std::string name = soname;
    const bool itself = file.size() >= name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0;
    if (text.empty() || itself) return "Could not load the FFmpeg library " + name + ".";
    return "Could not load a library that the FFmpeg library " + name + " needs: " + text + ".";
}

std::optional<ffmpeg_api> resolve() {
    libraries opened;
    for (void* libraries::*library : {&libraries::avutil, &libraries::swresample, &libraries::avcodec,
                                      &libraries::avformat}) {
        const char* soname = soname_of(library);
        opened.*library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (opened.*library == nullptr) {
            failure() = load_failure(soname, dlerror());
            close_all(opened);
            return std::nullopt;
        }
    }

    ffmpeg_api api{};
    const char* missing_library = nullptr;
    const char* missing_function = nullptr;
#define AUDIOTOOLBOX_FFMPEG_RESOLVE(library, name)                                   \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(opened.library, #name)); \
    if (api.name == nullptr && missing_function == nullptr) {                      \
        missing_library = soname_of(&libraries::library);                  \
        missing_function = #name;                                                  \
    }
    AUDIOTOOLBOX_FFMPEG_FUNCTIONS(AUDIOTOOLBOX_FFMPEG_RESOLVE)
#undef AUDIOTOOLBOX_FFMPEG_RESOLVE
    if (missing_function != nullptr) {
        failure() = std::string("Could not load the FFmpeg library ") + missing_library + ": it has no function " +
                    missing_function + ".";
        close_all(opened);
        return std::nullopt;
    }
    // Decoding problems are reported through the layer's results, never printed.
    api.av_log_set_level(AV_LOG_QUIET);
    // No size field of a file makes the libraries reserve more than this at once.
    api.av_max_alloc(ffmpeg_max_alloc);
    // The libraries stay loaded for the rest of the process: the handles are not kept.
    return api;
}

}  // namespace

const ffmpeg_api* load_ffmpeg() {
    static const std::optional<ffmpeg_api> api = resolve();
    return api ? &*api : nullptr;
}

const ffmpeg_api& ff() { return *load_ffmpeg(); }

const std::string& ffmpeg_load_failure() { return failure(); }

}  // namespace audiotoolbox
