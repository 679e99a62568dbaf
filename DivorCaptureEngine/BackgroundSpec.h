#pragma once
// The background of the recording page: its kind word, which every label row
// records, and the colours the target window paints it with.
// Threads: a plain value, usable on any thread; random() may be called anywhere.
#include <QColor>
#include <array>
#include <string>
#include <string_view>
#include <vector>

struct BackgroundSpec {
    std::string type;
    std::vector<QColor> colors;

    // The eight kind words, in the order of their draw thresholds.
    static constexpr std::array<std::string_view, 8> kindWords{
        "white", "light", "dark_mode", "solid_color", "gradient_v", "gradient_h", "split", "black"};

    // Flat black: shown during countdowns and the default of a display state.
    static const BackgroundSpec& neutral();

    // A fresh background from the system random source. Never from the plan's
    // seed: backgrounds differ between runs, only the kind word is recorded.
    static BackgroundSpec random();

    friend bool operator==(const BackgroundSpec&, const BackgroundSpec&) = default;
};
