#include "engine/recognizer_decode.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::engine {
namespace {

// NumPy's pairwise block: below 8 values a plain loop, up to 128 eight running sums, beyond
// that a split at half (rounded down to a multiple of 8).
float pairwise(const float* a, std::ptrdiff_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// out[i] = x[i] / d, four at a time where SSE2 is there (a division per value either way, so
// every quotient is the correctly rounded one).
void divide_all(const float* x, float* out, std::ptrdiff_t n, float d) {
  std::ptrdiff_t i = 0;
#if defined(__SSE2__)
  const __m128 dv = _mm_set1_ps(d);
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_div_ps(_mm_loadu_ps(x + i), dv));
#endif
  for (; i < n; ++i) out[i] = x[i] / d;
}

// The row's maximum as NumPy's max gives it: its first NaN when it holds one. (Which zero of +0
// and -0 comes out does not matter to the callers: it is subtracted, then exponentiated.)
float row_max(const float* row, std::ptrdiff_t cols) {
  std::ptrdiff_t c = 0;
  float mx = row[0];
#if defined(__SSE2__)
  if (cols >= 4) {
    __m128 m = _mm_loadu_ps(row);
    __m128 nan = _mm_cmpunord_ps(m, m);
    for (c = 4; c + 4 <= cols; c += 4) {
      const __m128 v = _mm_loadu_ps(row + c);
      nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
      m = _mm_max_ps(m, v);
    }
    if (_mm_movemask_ps(nan) != 0) {
      c = 0;  // the scalar loop below finds the first NaN
    } else {
      m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
      m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
      mx = _mm_cvtss_f32(m);
    }
  }
#endif
  for (; c < cols && !std::isnan(mx); ++c) {
    if (std::isnan(row[c]) || row[c] > mx) mx = row[c];
  }
  return mx;
}

}  // namespace

float numpy_sum(const float* a, std::ptrdiff_t n) {
  // The reduction starts from the additive identity and adds the pairwise block sum to it.
  float acc = 0.0f;
  acc += pairwise(a, n);
  return acc;
}

std::ptrdiff_t numpy_argmax(const float* a, std::ptrdiff_t n) {
  std::ptrdiff_t best = 0;
  if (n <= 0) return 0;
  if (std::isnan(a[0])) return 0;
  float best_v = a[0];
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    if (std::isnan(a[i])) return i;
    if (a[i] > best_v) {
      best_v = a[i];
      best = i;
    }
  }
  return best;
}

void shift_rows(const float* x, float* out, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    float* o = out + r * cols;
    if (cols == 0) continue;
    const float mx = row_max(row, cols);
    std::ptrdiff_t c = 0;
#if defined(__SSE2__)
    const __m128 mv = _mm_set1_ps(mx);
    for (; c + 4 <= cols; c += 4) _mm_storeu_ps(o + c, _mm_sub_ps(_mm_loadu_ps(row + c), mv));
#endif
    for (; c < cols; ++c) o[c] = row[c] - mx;
  }
}

void normalize_rows(float* e, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    float* row = e + r * cols;
    divide_all(row, row, cols, numpy_sum(row, cols));
  }
}

std::vector<int64_t> classes_in_range(const std::vector<int64_t>& allowed,
                                      std::ptrdiff_t classes) {
  std::vector<int64_t> out;
  out.reserve(allowed.size());
  for (int64_t k : allowed) {
    if (k >= 0 && k < classes) out.push_back(k);
  }
  return out;
}

StepChoice choose_step(const float* probs, std::ptrdiff_t classes,
                       const std::vector<int64_t>& allowed_in_range, StepScratch& scratch) {
  auto& m = scratch.masked;
  m.assign(static_cast<size_t>(classes), 0.0f);
  for (int64_t k : allowed_in_range) m[static_cast<size_t>(k)] = probs[k];
  const float total = numpy_sum(m.data(), classes);
  StepChoice choice;
  if (total > 0.0f) {
    divide_all(m.data(), m.data(), classes, total);
    choice.index = numpy_argmax(m.data(), classes);
    choice.probability = m[static_cast<size_t>(choice.index)];
  } else {
    // No allowed class carries probability: the step is decided on the whole distribution.
    choice.index = numpy_argmax(probs, classes);
    choice.probability = classes > 0 ? probs[choice.index] : 0.0f;
  }
  return choice;
}

bool apply_step(const StepChoice& choice, Reading& reading) {
  reading.confidence = reading.confidence * choice.probability;
  if (choice.index == kEndToken) return false;
  if (choice.index == kPadToken || choice.index == kStartToken || choice.index == kUnknownToken)
    return true;
  reading.tokens.push_back(choice.index);
  return true;
}

Reading decode_steps(const float* probs, std::ptrdiff_t steps, std::ptrdiff_t classes,
                     const std::vector<int64_t>& allowed_in_range) {
  Reading reading;
  StepScratch scratch;
  for (std::ptrdiff_t t = 0; t < steps; ++t) {
    const StepChoice c = choose_step(probs + t * classes, classes, allowed_in_range, scratch);
    if (!apply_step(c, reading)) break;
  }
  return reading;
}

std::string join_tokens(const std::vector<int64_t>& tokens,
                        const std::vector<std::string>& vocab) {
  std::string text;
  for (int64_t id : tokens) {
    if (id >= 0 && id < static_cast<int64_t>(vocab.size())) text += vocab[static_cast<size_t>(id)];
  }
  return text;
}

bool confidence_percent(float confidence, long long& percent) {
  const double scaled = static_cast<double>(confidence) * 100.0;
  if (std::isnan(scaled)) return false;
  percent = static_cast<long long>(std::trunc(scaled));
  return true;
}

}  // namespace zv::engine
