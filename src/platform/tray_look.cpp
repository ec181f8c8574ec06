/*
 * Turns a tray word and a pixel size into icon bytes. The geometry is settled at compile time:
 * cover() samples the shapes into one coverage table per size, free of colour. At run time
 * icon_pixels() only picks the table and the word's colour, and paint() blends the two into a
 * fresh vector. Nothing mutable is shared, so calls need no order.
 */
#include "platform/tray_look.hpp"

#include <cstddef>

namespace quavir_agent::desktop {
namespace {

// The icon's shapes on a 64-unit square: the disc, and the letter as a ring and a tail.
constexpr double DISC_CENTRE = 32.0;
constexpr double DISC_RADIUS = 32.0;
constexpr double RING_X = 32.0;
// Above the disc's centre because the tail hangs lower: the ring spans 15 to 44, the tail reaches
// 47 + 2.75 = 49.75.
constexpr double RING_Y = 29.5;
constexpr double RING_OUTER = 14.5;
constexpr double RING_INNER = 9.5;
constexpr double TAIL_FROM_X = 35.5;
constexpr double TAIL_FROM_Y = 37.5;
constexpr double TAIL_TO_X = 45.0;
constexpr double TAIL_TO_Y = 47.0;
constexpr double TAIL_HALF_WIDTH = 2.75;
// Samples per pixel along each axis.
constexpr int SAMPLES = 4;

constexpr double squared(double value) {
  return value * value;
}

constexpr bool in_disc(double x, double y) {
  return squared(x - DISC_CENTRE) + squared(y - DISC_CENTRE) <= squared(DISC_RADIUS);
}

constexpr bool in_letter(double x, double y) {
  const double ring = squared(x - RING_X) + squared(y - RING_Y);
  if (ring <= squared(RING_OUTER) && ring >= squared(RING_INNER)) {
    return true;
  }
  // Within the tail's half width of the segment from its start to its end.
  const double dx = TAIL_TO_X - TAIL_FROM_X;
  const double dy = TAIL_TO_Y - TAIL_FROM_Y;
  double along = ((x - TAIL_FROM_X) * dx + (y - TAIL_FROM_Y) * dy) / (dx * dx + dy * dy);
  // Clamping to the segment's ends rounds them off: (46, 48) gives about 1.105, becomes 1, and is
  // then measured from (45, 47), squared distance 2 against 7.5625, so inside.
  along = along < 0.0 ? 0.0 : along > 1.0 ? 1.0 : along;
  return squared(x - (TAIL_FROM_X + along * dx)) + squared(y - (TAIL_FROM_Y + along * dy)) <=
         squared(TAIL_HALF_WIDTH);
}

// How much of each pixel the disc and the letter cover, 0 to 255.
template <int N>
struct Coverage {
  std::array<std::uint8_t, static_cast<std::size_t>(N) * N> disc{};
  std::array<std::uint8_t, static_cast<std::size_t>(N) * N> letter{};
};

template <int N>
consteval Coverage<N> cover() {
  Coverage<N> out;
  const double unit = 64.0 / N;
  for (int row = 0; row < N; ++row) {
    for (int column = 0; column < N; ++column) {
      int disc = 0;
      int letter = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const double x = (column + (sx + 0.5) / SAMPLES) * unit;
          const double y = (row + (sy + 0.5) / SAMPLES) * unit;
          if (in_disc(x, y)) {
            ++disc;
            // Counted only inside the disc, so a pixel's letter value never exceeds its disc
            // value; paint() relies on this to keep its share within 255.
            letter += in_letter(x, y) ? 1 : 0;
          }
        }
      }
      const auto at = static_cast<std::size_t>(row) * N + column;
      // Truncates: 8 hits of 16 give 127, and all 16 give exactly 255.
      out.disc[at] = static_cast<std::uint8_t>(disc * 255 / (SAMPLES * SAMPLES));
      out.letter[at] = static_cast<std::uint8_t>(letter * 255 / (SAMPLES * SAMPLES));
    }
  }
  return out;
}

constexpr auto COVERAGE_22 = cover<22>();
constexpr auto COVERAGE_32 = cover<32>();
constexpr auto COVERAGE_64 = cover<64>();

template <int N>
std::vector<std::uint8_t> paint(const Coverage<N>& coverage, Rgb colour) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(coverage.disc.size() * 4);
  auto mix = [](std::uint8_t base, int white) {
    return static_cast<std::uint8_t>((base * (255 - white) + 255 * white + 127) / 255);
  };
  for (std::size_t at = 0; at < coverage.disc.size(); ++at) {
    const int disc = coverage.disc[at];
    // The letter's share of what is inked in this pixel.
    const int white = disc == 0 ? 0 : coverage.letter[at] * 255 / disc;
    pixels.push_back(static_cast<std::uint8_t>(disc));
    pixels.push_back(disc == 0 ? 0 : mix(colour.red, white));
    pixels.push_back(disc == 0 ? 0 : mix(colour.green, white));
    pixels.push_back(disc == 0 ? 0 : mix(colour.blue, white));
  }
  return pixels;
}

}  // namespace

Rgb colour_of(TrayWord word) {
  for (const auto& entry : STATUS_COLOURS) {
    if (entry.word == word) {
      return entry.colour;
    }
  }
  // A word missing from the table gets its last entry's colour, so the table's order matters.
  return STATUS_COLOURS.back().colour;
}

std::vector<std::uint8_t> icon_pixels(TrayWord word, int size) {
  const auto colour = colour_of(word);
  // A new entry in ICON_SIZES needs its own table and case here, or it yields an empty vector.
  switch (size) {
    case 22:
      return paint(COVERAGE_22, colour);
    case 32:
      return paint(COVERAGE_32, colour);
    case 64:
      return paint(COVERAGE_64, colour);
    default:
      return {};
  }
}

}  // namespace quavir_agent::desktop
