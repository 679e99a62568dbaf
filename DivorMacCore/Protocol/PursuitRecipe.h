#pragma once
// The seeded per-round variant of the pursuit shapes: which order the shapes
// come in, where each starts, which way it turns, how large and how fast it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class PursuitShape { horizontal, vertical, diagonal, circle, figureEight };

namespace PursuitShapes {

// Every shape in case order, which is also where the order decoding starts.
inline constexpr PursuitShape allCases[] = {PursuitShape::horizontal, PursuitShape::vertical,
                                            PursuitShape::diagonal, PursuitShape::circle,
                                            PursuitShape::figureEight};

// "horizontal", "vertical", "diagonal", "circle", "figure8".
std::string rawValue(PursuitShape shape);

// No shape for any other text.
std::optional<PursuitShape> fromRawValue(std::string_view text);

}  // namespace PursuitShapes

struct PursuitRecipe {
    // These names travel with every session so that its motion can be rebuilt.
    static constexpr std::string_view profileName = "smoothstep_c1_seeded_v2";
    static constexpr std::string_view algorithmName = "mixed_radix_order_direction_extent_pace_v1";
    static constexpr std::uint64_t variantCount = 1105920;

    int roundNumber = 0;
    std::uint64_t variantID = 0;
    std::vector<PursuitShape> order;
    std::string horizontalStart;
    std::string verticalStart;
    std::string diagonalStart;
    std::string circleStart;
    std::string circleDirection;
    std::string figureEightOrientation;
    std::string figureEightFirstBranch;
    std::string figureEightInitialDirection;
    std::string extentProfile;
    double extentScale = 1.0;
    std::string paceProfile;
    double paceScale = 1.0;

    // The same seed and round always give the same recipe; rounds below 2 share
    // one variant, and seeds equal modulo variantCount give the same variants.
    static PursuitRecipe make(std::uint64_t seed, int round);

    bool operator==(const PursuitRecipe&) const = default;
};
