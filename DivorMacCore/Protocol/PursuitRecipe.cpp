/*
 * Derives every choice of a pursuit round from one number, so the same seed and round always give
 * the same recipe. The seed and round are mixed into a variant number, which is then read digit by
 * digit, each digit selecting an entry from a small table. The order of the tables and the
 * divisors thus defines what a stored variantID means, and changing either would give old ids a
 * new meaning.
 */
#include "DivorMacCore/Protocol/PursuitRecipe.h"

#include <array>

namespace PursuitShapes {

std::string rawValue(PursuitShape shape) {
    switch (shape) {
        case PursuitShape::horizontal: return "horizontal";
        case PursuitShape::vertical: return "vertical";
        case PursuitShape::diagonal: return "diagonal";
        case PursuitShape::circle: return "circle";
        // The text differs from the enumerator's name, and fromRawValue accepts only this form.
        case PursuitShape::figureEight: return "figure8";
    }
    return "horizontal";
}

std::optional<PursuitShape> fromRawValue(std::string_view text) {
    for (const PursuitShape shape : allCases) {
        if (rawValue(shape) == text) return shape;
    }
    return std::nullopt;
}

}  // namespace PursuitShapes

namespace {

constexpr std::uint64_t N = PursuitRecipe::variantCount;

// Spreads consecutive rounds and seeds over the whole variant range; the
// multipliers are fixed so that recorded variant ids stay meaningful.
std::uint64_t variantNumber(std::uint64_t seed, int round) {
    std::uint64_t c = 0;
    // Rounds of 1 or less add no offset; the guard also keeps a negative difference from becoming
    // a huge unsigned number.
    if (round >= 2) {
        const auto roundsAfterFirst = static_cast<std::uint64_t>(round - 1);
        // Reducing before multiplying keeps the product small for any round.
        c = ((roundsAfterFirst % N) * 524287) % N;
    }
    c = c + (seed % N);
    // Both terms are below N, so their sum is below 2N and one subtraction is enough.
    if (c >= N) c = c - N;
    return (c * 65537 + 104729) % N;
}

// Reads k as a position in the list of all orderings: each step picks one of the shapes left and
// divides by how many there were. With five shapes, k = 89 picks positions 4, 1, 1, 1, 0 of the
// shrinking list, which are the original entries 4, 1, 2, 3, 0.
std::vector<PursuitShape> decodeOrder(std::uint64_t k) {
    std::vector<PursuitShape> remaining(std::begin(PursuitShapes::allCases), std::end(PursuitShapes::allCases));
    std::vector<PursuitShape> order;
    while (!remaining.empty()) {
        const std::uint64_t b = remaining.size();
        const auto at = remaining.begin() + static_cast<std::ptrdiff_t>(k % b);
        order.push_back(*at);
        remaining.erase(at);
        k = k / b;
    }
    return order;
}

}  // namespace

PursuitRecipe PursuitRecipe::make(std::uint64_t seed, int round) {
    static const std::array<const char*, 2> horizontalStarts{"left", "right"};
    static const std::array<const char*, 2> verticalStarts{"top", "bottom"};
    static const std::array<const char*, 4> diagonalStarts{"top_left", "bottom_right", "top_right", "bottom_left"};
    static const std::array<const char*, 4> circleStarts{"right", "bottom", "left", "top"};
    static const std::array<const char*, 2> circleDirections{"clockwise", "counterclockwise"};
    static const std::array<const char*, 2> orientations{"horizontal", "vertical"};
    static const std::array<const char*, 2> horizontalBranches{"right", "left"};
    static const std::array<const char*, 2> verticalBranches{"bottom", "top"};
    static const std::array<const char*, 2> horizontalDirections{"down", "up"};
    static const std::array<const char*, 2> verticalDirections{"right", "left"};
    static const std::array<const char*, 3> extentProfiles{"compact", "standard", "wide"};
    static const std::array<double, 3> extentScales{0.9, 1.0, 1.1};
    static const std::array<const char*, 3> paceProfiles{"slow", "normal", "fast"};
    static const std::array<double, 3> paceScales{1.15, 1.0, 0.9};

    const std::uint64_t d = variantNumber(seed, round);
    PursuitRecipe recipe;
    recipe.roundNumber = round;
    recipe.variantID = d;
    // Five shapes have 120 orderings, so the lowest digit has base 120. Each later divisor is the
    // previous one times the number of choices just used: 120, 240, 480, 1920 and so on. For d =
    // 104729 the digit is 89, the horizontal start is 872 % 2 = 0, "left", and the diagonal start
    // is 218 % 4 = 2, "top_right".
    recipe.order = decodeOrder(d % 120);
    recipe.horizontalStart = horizontalStarts[(d / 120) % 2];
    recipe.verticalStart = verticalStarts[(d / 240) % 2];
    recipe.diagonalStart = diagonalStarts[(d / 480) % 4];
    recipe.circleStart = circleStarts[(d / 1920) % 4];
    recipe.circleDirection = circleDirections[(d / 7680) % 2];
    const std::uint64_t orientation = (d / 15360) % 2;
    recipe.figureEightOrientation = orientations[orientation];
    const std::uint64_t branch = (d / 30720) % 2;
    // Branch and direction names depend on the orientation: a horizontal figure starts to the
    // right or left, a vertical one to the bottom or top.
    recipe.figureEightFirstBranch = orientation == 0 ? horizontalBranches[branch] : verticalBranches[branch];
    const std::uint64_t direction = (d / 61440) % 2;
    recipe.figureEightInitialDirection =
        orientation == 0 ? horizontalDirections[direction] : verticalDirections[direction];
    const std::uint64_t extent = (d / 122880) % 3;
    recipe.extentProfile = extentProfiles[extent];
    recipe.extentScale = extentScales[extent];
    // The top digit has no modulo, so it stays inside the three pace entries only while d is below
    // 3 * 368640 = 1105920. Adding a choice anywhere means adjusting the later divisors and
    // variantCount together.
    const std::uint64_t pace = d / 368640;
    recipe.paceProfile = paceProfiles[pace];
    recipe.paceScale = paceScales[pace];
    return recipe;
}
