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

std::optional<ffmpeg_api> resolve() {
    libraries opened;
    opened.avutil = dlopen(avutil_soname, RTLD_NOW | RTLD_LOCAL);
    opened.swresample = dlopen(swresample_soname, RTLD_NOW | RTLD_LOCAL);
    opened.avcodec = dlopen(avcodec_soname, RTLD_NOW | RTLD_LOCAL);
    opened.avformat = dlopen(avformat_soname, RTLD_NOW | RTLD_LOCAL);
    if (opened.avutil == nullptr || opened.swresample == nullptr || opened.avcodec == nullptr ||
        opened.avformat == nullptr) {
        close_all(opened);
        return std::nullopt;
    }

    ffmpeg_api api{};
    bool complete = true;
#define AUDIOTOOLBOX_FFMPEG_RESOLVE(library, name)                                   \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(opened.library, #name)); \
    complete = complete && api.name != nullptr;
    AUDIOTOOLBOX_FFMPEG_FUNCTIONS(AUDIOTOOLBOX_FFMPEG_RESOLVE)
#undef AUDIOTOOLBOX_FFMPEG_RESOLVE
    if (!complete) {
        close_all(opened);
        return std::nullopt;
    }
    // Decoding problems are reported through the layer's results, never printed.
    api.av_log_set_level(AV_LOG_QUIET);
    // The libraries stay loaded for the rest of the process: the handles are not kept.
    return api;
}

}  // namespace

const ffmpeg_api* load_ffmpeg() {
    static const std::optional<ffmpeg_api> api = resolve();
    return api ? &*api : nullptr;
}

const ffmpeg_api& ff() { return *load_ffmpeg(); }

}  // namespace audiotoolbox
