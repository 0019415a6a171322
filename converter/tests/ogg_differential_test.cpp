#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ogg_damage.hpp"
#include "ogg_differences.hpp"
#include "ogg_intended_differences.hpp"

namespace {

using ogg_differences::difference;

TEST(OggDifferential, Explore) {
    const char* env = std::getenv("OGG_DIFF_SEEDS");
    const std::uint32_t seeds = env != nullptr ? static_cast<std::uint32_t>(std::stoul(env)) : 300;
    std::uint32_t equal = 0;
    std::map<std::string, int> kinds;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        ogg_damage::generator g(seed);
        const ogg_damage::chain chain = g.damaged_chain();
        const ogg_differences::verdict v = ogg_differences::judge(chain.image(), ogg_differences::intended_differences());
        if (v.equal) ++equal;
        for (const auto& r : v.rules) kinds["rule " + r]++;
        for (const auto& d : v.found) if (!d.intended.empty()) kinds[d.intended]++;
        if (!v.intended() && std::getenv("OGG_DIFF_SHOW") != nullptr) {
            std::cout << "=== seed " << seed << "\n" << chain.description() << ogg_differences::describe(v.judged, v.found);
        }
        if (!v.intended()) kinds["unintended"]++;
    }
    std::cout << equal << " of " << seeds << " equal\n";
    for (const auto& [k, n] : kinds) std::cout << n << " " << k << "\n";
}

}  // namespace
