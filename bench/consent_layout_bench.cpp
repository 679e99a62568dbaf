// Shows the consent page, as the participant window does, for the largest
// documents the consent gate lets through (one for each of its limits: the
// bytes, the line breaks, the longest run that cannot be wrapped, and the
// bytes spent on the most acknowledgements) and for a real policy, and prints
// the time each page takes to build and paint and its ratio to the real one.
// A page that takes long freezes the window: nothing else, Ctrl+Q included,
// is handled meanwhile. Goal: every page within the limits in at most 0.25 s
// on a quiet machine (a 5 MB document took 24 s before the limits).
// Usage: QT_QPA_PLATFORM=offscreen consent_layout_bench [repetitions]
#include <QApplication>
#include <QMainWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Onboarding/ConsentWindowController.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace {

ConsentPolicy::Body real() { return ConsentPolicyFixtures::v4().body; }

// Fills `body` with what `more` adds until one more would pass the limits.
ConsentPolicy filled(ConsentPolicy::Body body, const std::function<void(ConsentPolicy::Body&)>& more) {
    for (;;) {
        ConsentPolicy::Body next = body;
        more(next);
        try {
            ConsentGate::verifyPolicyShowable(ConsentPolicy(next));
        } catch (const ConsentError&) {
            return ConsentPolicy(body);
        }
        body = std::move(next);
    }
}

// Large steps first, then small ones up to the limit.
ConsentPolicy atLimit(const std::function<void(ConsentPolicy::Body&)>& large,
                      const std::function<void(ConsentPolicy::Body&)>& small) {
    return filled(filled(real(), large).body, small);
}

double secondsToShow(const ConsentPolicy& policy) {
    auto host = std::make_shared<ParticipantWindowHost>();
    const auto start = std::chrono::steady_clock::now();
    {
        ConsentWindowController page(policy, "p***n@example.com", host, [](const auto&) {});
        page.show();
        host->window()->show();
        QCoreApplication::processEvents();
        host->window()->grab();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bestOf(int repetitions, const ConsentPolicy& policy) {
    double best = 1e9;
    for (int i = 0; i < repetitions; ++i) best = std::min(best, secondsToShow(policy));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    Copy::selectedLanguage = AppLanguage::english;

    struct Shape {
        const char* name;
        ConsentPolicy policy;
    };
    const auto words = [](std::size_t count) {
        return [count](ConsentPolicy::Body& b) {
            for (std::size_t i = 0; i < count; ++i) b.purpose += "consent ";
        };
    };
    const auto lines = [](std::size_t count) {
        return [count](ConsentPolicy::Body& b) {
            for (std::size_t i = 0; i < count; ++i) b.purpose += "a line\n";
        };
    };
    const auto runs = [](ConsentPolicy::Body& b) {
        b.purpose += std::string(consentPolicyMaxUnbrokenBytes - 1, 'a') + " ";
    };
    const auto acknowledgements = [](std::size_t count) {
        return [count](ConsentPolicy::Body& b) {
            for (std::size_t i = 0; i < count; ++i) {
                b.requiredAcknowledgements.push_back({std::to_string(b.requiredAcknowledgements.size()), "x"});
            }
        };
    };
    const std::vector<Shape> shapes = {
        {"bytes", atLimit(words(128), words(1))},
        {"line breaks", atLimit(lines(64), lines(1))},
        {"unbroken runs", atLimit(runs, runs)},
        {"acknowledgements", atLimit(acknowledgements(100), acknowledgements(1))},
    };
    const double reference = bestOf(repetitions, ConsentPolicy(real()));
    std::printf("real policy (%zu bytes): %.3f s\n", ConsentPolicy::canonicalData(real()).size(), reference);
    double worst = 0;
    for (const Shape& shape : shapes) {
        const double seconds = bestOf(repetitions, shape.policy);
        worst = std::max(worst, seconds);
        std::printf("at the limit of %s (%zu bytes, %zu acknowledgements): %.3f s, ratio %.1f\n", shape.name,
                    ConsentPolicy::canonicalData(shape.policy.body).size(),
                    shape.policy.body.requiredAcknowledgements.size(), seconds, seconds / reference);
    }
    std::printf("slowest page within the limits: %.3f s (goal: at most 0.25 s on a quiet machine)\n", worst);
    return 0;
}
