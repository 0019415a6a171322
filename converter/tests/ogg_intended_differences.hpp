#pragma once

// The differences between wavcast's Ogg reader and the reference decode (ogg_reference.hpp) that are
// intended, one line of reason each. An entry either names a rule of the reader that the reference can
// follow (the reader must then give exactly what that reference gives), or covers the differences its
// predicate names and no other.

#include <string>
#include <vector>

#include "ogg_differences.hpp"

namespace ogg_differences {

inline const std::vector<intended_difference>& intended_differences() {
    static const std::vector<intended_difference> table = {
        {"pages after a wrong end flag",
         "a stream's pages that go on after a page wrongly flagged as its last are read as the stream's, which loses nothing",
         {true, false}, nullptr},
        {"copy of a first page",
         "a copy of a stream's first page, byte for byte, while the stream is open, is no new stream (a resumed download)",
         {false, true}, nullptr},
    };
    return table;
}

}  // namespace ogg_differences
