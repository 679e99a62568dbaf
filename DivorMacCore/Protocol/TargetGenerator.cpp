/*
 * Builds the full frame-by-frame target plan of a collection session from its configuration.
 * buildPlan turns the mode into segments with a number of rounds; each round adds a countdown and
 * then a grid, random or pursuit sequence. The sequence builders produce bare RawTarget lists, and
 * appendAnnotated adds mode, round and progress as it copies them into the plan. Grid and random
 * rounds draw from one generator that is passed along by reference, so the number and order of
 * draws is part of the result. Pursuit rounds take their variation from a recipe and draw nothing
 * from that generator.
 */
#include "DivorMacCore/Protocol/TargetGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "DivorMacCore/Protocol/SplitMix64.h"

// Every product and quotient below is written in the order of the published
// plan arithmetic; reordering them changes the last bits of positions and, in
// pursuit, frame counts, and with them the labels of recorded sessions.

namespace {

// Filled by position in brace lists, so the order of the members must not change without changing
// those lists.
struct RawTarget {
    double x = 0.5;
    double y = 0.5;
    bool isValid = false;
    double secondsSinceChange = 0;
    std::string phase;
};

struct Point {
    double x = 0.5;
    double y = 0.5;
};

using RawSequence = std::vector<RawTarget>;

constexpr double pi = std::numbers::pi;

// Drops the fraction, so callers round first. At least one frame results even from a duration of
// 0, which keeps the division by n in the countdown valid.
std::int64_t frameCount(double value) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(value), 1);
}

double perSecond(std::int64_t j, double fps) {
    return static_cast<double>(j) / fps;
}

void appendCountdown(std::vector<TargetFrame>& frames, const CollectionConfig& config, double fps,
                     const std::string& name, int round, int rounds) {
    // Three seconds at 30 fps give 90 frames. The shown number is the remaining time rounded up:
    // frame 1 has 0 s elapsed and shows 3, frame 31 has 1 s elapsed and shows 2, frame 90 shows 1.
    // The floor of 1 matters for a countdown of 0 s, whose single frame would otherwise show 0.
    const std::int64_t n = frameCount(std::round(config.countdownSeconds * fps));
    for (std::int64_t i = 1; i <= n; ++i) {
        const double elapsed = perSecond(i - 1, fps);
        TargetFrame frame;
        frame.targetX = 0.5;
        frame.targetY = 0.5;
        frame.mode = "countdown";
        frame.isValid = false;
        frame.roundNumber = round;
        frame.totalRounds = rounds;
        frame.progress = static_cast<double>(i) / static_cast<double>(n);
        frame.secondsSinceChange = elapsed;
        frame.countdownValue =
            static_cast<int>(std::max(std::ceil(config.countdownSeconds - elapsed), 1.0));
        frame.phase = name + "_countdown";
        frames.push_back(std::move(frame));
    }
}

// Holds one point for the fixation time and marks the first frames invalid while the eye may still
// be travelling. With a discard of 0.5 s at 30 fps, frames 0 to 14 are invalid and frame 15, at
// exactly 0.5 s, is the first valid one.
void appendFixation(RawSequence& sequence, const CollectionConfig& config, double fps, Point point,
                    const std::string& phase) {
    const std::int64_t n = frameCount(std::round(config.fixationDuration * fps));
    for (std::int64_t j = 0; j < n; ++j) {
        const double since = perSecond(j, fps);
        sequence.push_back({point.x, point.y, config.transitionDiscard <= since, since, phase});
    }
}

double gridLine(int index, int count, double margin) {
    // A single line goes to the middle and avoids dividing by zero. Otherwise lines spread evenly
    // between the margins: three lines with margin 0.1 lie at 0.1, 0.5 and 0.9.
    if (count == 1) return 0.5;
    return margin + ((1 - 2 * margin) * index) / (count - 1);
}

RawSequence gridSequence(const CollectionConfig& config, double fps, SplitMix64& random) {
    std::vector<Point> points;
    for (int i = 0; i < config.gridRows; ++i) {
        const double y = gridLine(i, config.gridRows, config.gridMargin);
        for (int j = 0; j < config.gridCols; ++j) {
            points.push_back({gridLine(j, config.gridCols, config.gridMargin), y});
        }
    }
    // Points are listed row by row before the shuffle, and that starting order decides the outcome
    // as much as the seed does. The number in the phase name is the visiting order, not the place
    // in the grid.
    random.shuffle(points);
    RawSequence sequence;
    for (std::size_t k = 0; k < points.size(); ++k) {
        appendFixation(sequence, config, fps, points[k], "grid_point_" + std::to_string(k));
    }
    return sequence;
}

RawSequence randomSequence(const CollectionConfig& config, double fps, SplitMix64& random) {
    const double a = config.gridMargin;
    const double b = 1 - config.gridMargin;
    RawSequence sequence;
    for (int k = 0; k < config.randomPoints; ++k) {
        Point point;
        // x is drawn before y, in separate statements that fix the order. Swapping them, or
        // drawing anything in between, would change this point and all later draws.
        point.x = random.uniform(a, b);
        point.y = random.uniform(a, b);
        appendFixation(sequence, config, fps, point, "random_point_" + std::to_string(k));
    }
    return sequence;
}

// One round of pursuit: the recipe's five shapes joined by connecting legs,
// starting and ending at the centre.
class PursuitPath final {
public:
    // Keeps a reference to the recipe, so the recipe must outlive the path. The speed v follows
    // the pace: a pace scale of 1.25 gives 0.8 of the limit, while 0.8 would give 1.25 times the
    // limit and is capped at the limit.
    PursuitPath(const CollectionConfig& config, const PursuitRecipe& recipe)
        : recipe_(recipe),
          e_(recipe.extentScale),
          p_(recipe.paceScale),
          fps_(static_cast<double>(std::max(config.cameraFPS, 1))),
          duration_(config.pursuitDuration) {
        // A limit of 0 would make every leg infinitely long.
        const double limit = config.pursuitSpeedLimit <= 0.01 ? 0.01 : config.pursuitSpeedLimit;
        // A fast pace shortens legs but never beyond the speed limit.
        v_ = std::min(limit / p_, limit);
        // With an extent scale of 1 the lines run from 0.1 to 0.9 and the circle has radius 0.3,
        // all centred on 0.5.
        hi_ = 0.5 + 0.4 * e_;
        lo_ = 0.5 - 0.4 * e_;
        r_ = 0.3 * e_;
    }

    // May be called once per path, as it moves the collected samples out.
    RawSequence build() {
        Point current{0.5, 0.5};
        for (const PursuitShape shape : recipe_.order) {
            const Point start = startOf(shape);
            // No connecting leg is needed when the target is already there, for instance when the
            // figure eight, which starts at the centre, comes first.
            if (distance(current, start) > 0.000001) {
                leg(current, start, 0.75 * p_, "pursuit_connect_" + PursuitShapes::rawValue(shape));
            }
            appendShape(shape, start);
            // Each shape ends where it began, so its start is also the point the next leg leaves
            // from. A shape that ended elsewhere would make the target jump.
            current = start;
        }
        const Point centre{0.5, 0.5};
        if (distance(current, centre) > 0.000001) leg(current, centre, 0.75 * p_, "pursuit_connect_finish");
        return std::move(sequence_);
    }

private:
    static double distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

    std::int64_t samples(double seconds) const {
        // Counts both end points: 2 s at 30 fps is 60 steps and 61 samples. Rounding up can only
        // lengthen a leg, which keeps it within the speed limit, and the minimum of 2 keeps eased
        // from dividing by zero.
        return std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(seconds * fps_)) + 1, 2);
    }

    // Smoothstep easing of sample i of n: its steepest slope is 1.5, which the
    // durations below allow for so that no sample moves faster than v.
    static double eased(std::int64_t i, std::int64_t n) {
        const double u = std::clamp(static_cast<double>(i) / static_cast<double>(n - 1), 0.0, 1.0);
        // Starts and stops gently: a quarter of the way through the time gives about 0.156 of the
        // distance, half gives 0.5.
        return u * u * (3 - 2 * u);
    }

    // Every pursuit sample is valid, and its time since change restarts at 0 with each leg or
    // shape because i does.
    void append(double x, double y, std::int64_t i, const std::string& phase) {
        sequence_.push_back({x, y, true, perSecond(i, fps_), phase});
    }

    void leg(Point from, Point to, double minimumSeconds, const std::string& phase) {
        // Takes the longer of the wanted time and the time the speed limit demands. A distance of
        // 0.8 at v = 0.4 needs 0.8 * 1.5 / 0.4 = 3 s; the average is then about 0.27 and the peak
        // 0.4.
        const double seconds = std::max(minimumSeconds, distance(from, to) * 1.5 / v_);
        const std::int64_t n = samples(seconds);
        for (std::int64_t i = 0; i < n; ++i) {
            const double s = eased(i, n);
            append(from.x + (to.x - from.x) * s, from.y + (to.y - from.y) * s, i, phase);
        }
    }

    // y grows downwards, so "bottom" is the high value and "top" the low one.
    Point startOf(PursuitShape shape) const {
        switch (shape) {
            case PursuitShape::horizontal:
                return recipe_.horizontalStart == "right" ? Point{hi_, 0.5} : Point{lo_, 0.5};
            case PursuitShape::vertical:
                return recipe_.verticalStart == "bottom" ? Point{0.5, hi_} : Point{0.5, lo_};
            case PursuitShape::diagonal:
                if (recipe_.diagonalStart == "bottom_right") return {hi_, hi_};
                if (recipe_.diagonalStart == "top_right") return {hi_, lo_};
                if (recipe_.diagonalStart == "bottom_left") return {lo_, hi_};
                return {lo_, lo_};
            case PursuitShape::circle:
                if (recipe_.circleStart == "right") return {0.5 + r_, 0.5};
                if (recipe_.circleStart == "bottom") return {0.5, 0.5 + r_};
                if (recipe_.circleStart == "left") return {0.5 - r_, 0.5};
                if (recipe_.circleStart == "top") return {0.5, 0.5 - r_};
                // An unknown name starts at the right, which agrees with the angle of 0 that
                // circle uses in the same case.
                return {0.5 + r_, 0.5};
            case PursuitShape::figureEight:
                return {0.5, 0.5};
        }
        return {0.5, 0.5};
    }

    void appendShape(PursuitShape shape, Point start) {
        switch (shape) {
            case PursuitShape::horizontal:
                return outAndBack(start, "pursuit_horizontal_" + recipe_.horizontalStart);
            case PursuitShape::vertical:
                return outAndBack(start, "pursuit_vertical_" + recipe_.verticalStart);
            case PursuitShape::diagonal:
                return outAndBack(start, "pursuit_diagonal_" + recipe_.diagonalStart);
            case PursuitShape::circle:
                return circle();
            case PursuitShape::figureEight:
                return figureEight();
        }
    }

    // Each direction gets the full duration, so a line shape lasts at least twice the configured
    // time, like the circle and the figure eight.
    void outAndBack(Point start, const std::string& phase) {
        const Point end = farEnd(start);
        leg(start, end, duration_ * p_, phase + "_outbound");
        leg(end, start, duration_ * p_, phase + "_return");
    }

    // The exact comparison of doubles works because startOf hands out hi and lo themselves, never
    // recomputed values. With extent 1, (0.9, 0.1) goes to (0.1, 0.9) and (0.1, 0.5) to (0.9,
    // 0.5).
    Point farEnd(Point start) const {
        // Line shapes run between hi and lo on the axes they move along and
        // stay on the centre line of the other.
        auto flip = [this](double value) { return value == hi_ ? lo_ : (value == lo_ ? hi_ : value); };
        return {flip(start.x), flip(start.y)};
    }

    void circle() {
        // One lap is the circumference, stretched by 1.5 for the easing: radius 0.3 at v = 0.5
        // needs about 5.65 s.
        const double seconds = std::max(2 * duration_ * p_, 2 * r_ * pi * 1.5 / v_);
        const std::int64_t n = samples(seconds);
        const std::string& start = recipe_.circleStart;
        // These angles must land on the points startOf returns, or the target would jump when the
        // circle begins.
        double theta0 = 0;
        if (start == "bottom") theta0 = pi / 2;
        if (start == "left") theta0 = pi;
        if (start == "top") theta0 = 3 * pi / 2;
        // As y grows downwards, a rising angle runs clockwise on screen, from right to bottom.
        const double sweep = recipe_.circleDirection == "counterclockwise" ? -2 * pi : 2 * pi;
        const std::string phase = "pursuit_circle_" + recipe_.circleDirection + "_from_" + start;
        for (std::int64_t i = 0; i < n; ++i) {
            const double theta = theta0 + sweep * eased(i, n);
            append(0.5 + r_ * std::cos(theta), 0.5 + r_ * std::sin(theta), i, phase);
        }
    }

    void figureEight() {
        // The greatest speed per unit of angle: the long wave contributes up to 0.3 and the
        // double-frequency one 2 * 0.2, both peaking together at the centre. For extent 1 that is
        // 0.5, so v = 0.5 needs about 9.42 s for the whole figure.
        const double h = std::hypot(0.3 * e_, 2 * 0.2 * e_);
        const double seconds = std::max(2 * duration_ * p_, 2 * h * pi * 1.5 / v_);
        const std::int64_t n = samples(seconds);
        const std::string& branch = recipe_.figureEightFirstBranch;
        const std::string& direction = recipe_.figureEightInitialDirection;
        // b decides which lobe comes first and d which way the target first leaves the long axis.
        // Right and down are both positive, so one sign serves either orientation.
        const double b = (branch == "right" || branch == "bottom") ? 1.0 : -1.0;
        const double d = (direction == "down" || direction == "right") ? 1.0 : -1.0;
        const bool vertical = recipe_.figureEightOrientation == "vertical";
        const std::string phase = "pursuit_figure8_" + recipe_.figureEightOrientation + "_" + branch + "_first_" +
                                  direction;
        for (std::int64_t i = 0; i < n; ++i) {
            const double theta = 2 * pi * eased(i, n);
            const double m1 = b * 0.3 * e_ * std::sin(theta);
            const double m2 = d * 0.2 * e_ * std::sin(2 * theta);
            // The long wave runs along y in the vertical figure and along x otherwise; the
            // crossing wave takes the other axis.
            if (vertical) {
                append(0.5 + m2, 0.5 + m1, i, phase);
            } else {
                append(0.5 + m1, 0.5 + m2, i, phase);
            }
        }
    }

    const PursuitRecipe& recipe_;
    double e_;
    double p_;
    double fps_;
    double duration_;
    double v_ = 0;
    double hi_ = 0;
    double lo_ = 0;
    double r_ = 0;
    RawSequence sequence_;
};

// Takes the sequence by value so that the phase strings can be moved out. Progress covers this
// sequence alone, without its countdown, and reaches exactly 1 on the last frame; an empty
// sequence adds nothing and divides nothing.
void appendAnnotated(std::vector<TargetFrame>& frames, RawSequence sequence, const std::string& name, int round,
                     int rounds) {
    const auto length = static_cast<double>(sequence.size());
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        RawTarget& raw = sequence[k];
        TargetFrame frame;
        frame.targetX = raw.x;
        frame.targetY = raw.y;
        frame.mode = name;
        frame.isValid = raw.isValid;
        frame.roundNumber = round;
        frame.totalRounds = rounds;
        frame.progress = static_cast<double>(k + 1) / length;
        frame.secondsSinceChange = raw.secondsSinceChange;
        frame.phase = std::move(raw.phase);
        frames.push_back(std::move(frame));
    }
}

}  // namespace

CollectionPlan TargetGenerator::buildPlan(const std::optional<std::string>& mode) const {
    // A mode passed in wins over the configured one. A name that matches no branch below leaves
    // the segments empty and gives a plan without frames.
    const std::string resolved = mode.value_or(config_.mode);
    std::vector<std::pair<std::string, int>> segments;
    if (resolved == "full") {
        segments = {{"grid", config_.gridRounds}, {"pursuit", config_.pursuitRounds}, {"random", config_.randomRounds}};
    } else if (resolved == "grid") {
        segments = {{"grid", config_.gridRounds}};
    } else if (resolved == "pursuit") {
        segments = {{"pursuit", config_.pursuitRounds}};
    } else if (resolved == "random") {
        segments = {{"random", config_.randomRounds}};
    }

    CollectionPlan plan;
    plan.mode = resolved;
    // Records the configured rate as it stands, while the timing arithmetic uses a rate of at
    // least 1 so that it never divides by zero.
    plan.nominalFPS = config_.cameraFPS;
    plan.seed = config_.randomSeed;
    const double fps = static_cast<double>(std::max(config_.cameraFPS, 1));
    // Grid and random rounds share one source in plan order, so the random
    // points of a full plan differ from those of a random-only plan.
    SplitMix64 random(config_.randomSeed);
    for (const auto& [name, rounds] : segments) {
        // A round count of 0 or less adds nothing, not even a countdown.
        for (int r = 1; r <= rounds; ++r) {
            appendCountdown(plan.frames, config_, fps, name, r, rounds);
            RawSequence sequence;
            if (name == "grid") {
                sequence = gridSequence(config_, fps, random);
            } else if (name == "pursuit") {
                // Pursuit variants come from the seed itself, never from the
                // shared source, so they do not depend on the grid before them.
                PursuitRecipe recipe = PursuitRecipe::make(config_.randomSeed, r);
                // The path refers to the recipe, so the sequence must be built before the recipe
                // is moved into the plan. The recipes end up in round order.
                sequence = PursuitPath(config_, recipe).build();
                plan.pursuitRecipes.push_back(std::move(recipe));
            } else {
                sequence = randomSequence(config_, fps, random);
            }
            appendAnnotated(plan.frames, std::move(sequence), name, r, rounds);
        }
    }
    return plan;
}
