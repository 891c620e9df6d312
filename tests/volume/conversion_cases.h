#pragma once

// The conversion cases of the volume module as plain data, so that the
// GoogleTest suite and the Windows test program (which has no GoogleTest)
// check the same table.

namespace vantiro::volume::cases {

struct ScalarToPercent {
  float scalar;
  int percent;
  const char* why;
};

inline constexpr ScalarToPercent SCALAR_TO_PERCENT[] = {
    {0.0F, 0, "silence"},
    {1.0F, 100, "full volume"},
    {0.625F, 62, "exact half goes down to the even 62"},
    {0.375F, 38, "exact half goes up to the even 38"},
    {0.125F, 12, "exact half goes down to the even 12"},
    // The nearest floats to 0.015 and 0.025 lie just below and just above the
    // decimal; in 32-bit arithmetic both products would become exact halves.
    {0.015F, 1, "0.014999999664723873 is just below 1.5"},
    {0.025F, 3, "0.02500000037252903 is just above 2.5"},
    {0.37F, 37, "an ordinary level"},
};

// set_system_volume's argument: truncated toward zero, then clamped.
struct ArgumentToPercent {
  double pct;
  int percent;
  const char* why;
};

inline constexpr ArgumentToPercent ARGUMENT_TO_PERCENT[] = {
    {100.0, 100, "full volume"},
    {0.0, 0, "silence"},
    {150.0, 100, "clamped to 100"},
    {-5.0, 0, "clamped to 0"},
    {37.9, 37, "truncated, not rounded"},
    {-0.9, 0, "truncated toward zero"},
    {100.9, 100, "truncated to 100"},
    {1e300, 100, "huge but finite"},
    {-1e300, 0, "hugely negative but finite"},
};

}  // namespace vantiro::volume::cases
