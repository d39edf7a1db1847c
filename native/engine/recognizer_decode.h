#pragma once
// Plain C++ half of the recogniser's decoding: the greedy, region-masked reading of the
// network's per-step scores. Nothing here touches Python, so callers run it with the GIL
// released.
//
// The arithmetic follows NumPy's float32 semantics step for step (the same pairwise summation,
// the same first-index arg-max, single-precision products), so the results are bit-identical to
// the array code they replace. The exponentials themselves are left to the caller: NumPy's
// vectorised exp does not round like the C library, and the caller applies it between
// `shift_rows` and `normalize_rows`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::engine {

// The four class ids with a role in decoding: three that produce nothing, one that ends.
inline constexpr int kPadToken = 0;
inline constexpr int kStartToken = 1;
inline constexpr int kUnknownToken = 2;
inline constexpr int kEndToken = 3;

// Sum of n floats exactly as NumPy's float32 add-reduction computes it (pairwise, 8 lanes).
float numpy_sum(const float* a, std::ptrdiff_t n);

// Index of the first maximum, or of the first NaN when there is one (NumPy's argmax).
std::ptrdiff_t numpy_argmax(const float* a, std::ptrdiff_t n);

// For each of `rows` rows of `cols` values: out = x - max(x). NaN in a row propagates.
void shift_rows(const float* x, float* out, std::ptrdiff_t rows, std::ptrdiff_t cols);

// For each row of exponentials: e /= sum(e).
void normalize_rows(float* e, std::ptrdiff_t rows, std::ptrdiff_t cols);

// Vocabulary indices a region allows, kept in list order, reduced to those that name a class of
// a C-class output (entries outside 0..C-1 are not classes and are skipped).
std::vector<int64_t> classes_in_range(const std::vector<int64_t>& allowed, std::ptrdiff_t classes);

// Scratch space of one decoding, reused across its steps.
struct StepScratch {
  std::vector<float> masked;
};

struct StepChoice {
  std::ptrdiff_t index = 0;
  float probability = 0.0f;
};

// One decoding step on a row of probabilities: mask to the allowed classes, renormalise when
// any allowed class carries probability (else keep the row as it is), take the arg-max.
StepChoice choose_step(const float* probs, std::ptrdiff_t classes,
                       const std::vector<int64_t>& allowed_in_range, StepScratch& scratch);

struct Reading {
  std::vector<int64_t> tokens;  // kept class ids, in order
  float confidence = 1.0f;      // single-precision product of every examined step's choice
};

// Greedy decoding of one crop's T x C probability rows: stops at the end token (its
// probability included), skips the three silent tokens, keeps every other id.
Reading decode_steps(const float* probs, std::ptrdiff_t steps, std::ptrdiff_t classes,
                     const std::vector<int64_t>& allowed_in_range);

// Folds a step's choice into a running reading; returns false once decoding has ended.
bool apply_step(const StepChoice& choice, Reading& reading);

// The vocabulary text of the ids (ids outside the vocabulary give nothing), concatenated.
std::string join_tokens(const std::vector<int64_t>& tokens, const std::vector<std::string>& vocab);

// Whole-percent confidence: widened to double, times 100, truncated toward zero. NaN has no
// whole value; the caller reports it.
bool confidence_percent(float confidence, long long& percent);

}  // namespace zv::engine
