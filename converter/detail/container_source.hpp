#pragma once

#include <utility>

#include "boostext/iostreams/container_source.hpp"

namespace audio {

// The device of the in-memory streams: raw samples held in a container, described by a record of type
// Info. Reads are not cut to whole frames.
template <class Container, class Info>
class container_source : public boostext::iostreams::container_source<Container> {
public:
    container_source(Container container, const Info& info)
        : boostext::iostreams::container_source<Container>(std::move(container)), info_(info) {}

    Info info() const { return info_; }

private:
    Info info_;
};

}  // namespace audio
