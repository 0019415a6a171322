#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

namespace detail {

// Hands one header packet of a Vorbis link to libvorbis, as vorbis_synthesis_headerin does: 0 when
// libvorbis took it, anything else when the link's headers do not decode.
inline int vorbis_header_in(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet) {
    return vorbis_synthesis_headerin(info, comment, packet);
}

}  // namespace detail
