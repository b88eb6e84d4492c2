#include "tracker/matrix_eigenvalues.hpp"

#include <algorithm>
#include <cmath>

namespace theia {
namespace {

constexpr int kSize = 10;
// QR steps allowed for one eigenvalue (or pair) before giving up; exceptional shifts break the
// cycles that the standard shift can fall into.
constexpr int kMaxSteps = 40;
constexpr int kFirstExceptionalStep = 10;
constexpr int kSecondExceptionalStep = 20;

using Matrix = double[kSize][kSize];

double withSignOf(double magnitude, double sign) {
  return sign >= 0.0 ? std::abs(magnitude) : -std::abs(magnitude);
}

// Householder similarity transforms that clear each column below the subdiagonal.
void reduceToHessenberg(Matrix& a) {
  for (int k = 0; k < kSize - 2; ++k) {
    double scale = 0.0;
    for (int i = k + 1; i < kSize; ++i) scale += std::abs(a[i][k]);
    if (scale == 0.0) continue;
    double v[kSize];
    double h = 0.0;
    for (int i = k + 1; i < kSize; ++i) {
      v[i] = a[i][k] / scale;
      h += v[i] * v[i];
    }
    const double g = v[k + 1] > 0.0 ? -std::sqrt(h) : std::sqrt(h);
    h -= v[k + 1] * g;
    v[k + 1] -= g;
    // a = (I - v vᵀ / h) a (I - v vᵀ / h); columns before k are already zero below row k + 1.
    for (int j = k; j < kSize; ++j) {
      double f = 0.0;
      for (int i = k + 1; i < kSize; ++i) f += v[i] * a[i][j];
      f /= h;
      for (int i = k + 1; i < kSize; ++i) a[i][j] -= f * v[i];
    }
    for (int i = 0; i < kSize; ++i) {
      double f = 0.0;
      for (int j = k + 1; j < kSize; ++j) f += v[j] * a[i][j];
      f /= h;
      for (int j = k + 1; j < kSize; ++j) a[i][j] -= f * v[j];
    }
    for (int i = k + 2; i < kSize; ++i) a[i][k] = 0.0;
  }
}

// Francis double-shift QR on the upper Hessenberg `a`, from the bottom up: each step works on the
// rows and columns of the unreduced block low … last; eigenvalues split off at the bottom.
bool hessenbergEigenvalues(Matrix& a, std::array<std::complex<double>, kSize>* eigenvalues) {
  double norm = 0.0;
  for (int i = 0; i < kSize; ++i) {
    for (int j = std::max(i - 1, 0); j < kSize; ++j) norm += std::abs(a[i][j]);
  }
  int last = kSize - 1;
  // Sum of the exceptional shifts applied to the diagonal so far.
  double shift = 0.0;
  while (last >= 0) {
    int steps = 0;
    int low;
    do {
      // The lowest row of the unreduced block: a negligible subdiagonal entry splits it.
      for (low = last; low > 0; --low) {
        double s = std::abs(a[low - 1][low - 1]) + std::abs(a[low][low]);
        if (s == 0.0) s = norm;
        if (std::abs(a[low][low - 1]) + s == s) {
          a[low][low - 1] = 0.0;
          break;
        }
      }
      double x = a[last][last];
      if (low == last) {
        (*eigenvalues)[last] = x + shift;
        --last;
        break;
      }
      double y = a[last - 1][last - 1];
      double w = a[last][last - 1] * a[last - 1][last];
      if (low == last - 1) {
        // A 2 x 2 block: a real pair or a complex pair.
        const double p = 0.5 * (y - x);
        const double q = p * p + w;
        const double root = std::sqrt(std::abs(q));
        x += shift;
        if (q >= 0.0) {
          const double z = p + withSignOf(root, p);
          (*eigenvalues)[last - 1] = x + z;
          (*eigenvalues)[last] = z != 0.0 ? x - w / z : x + z;
        } else {
          (*eigenvalues)[last - 1] = {x + p, root};
          (*eigenvalues)[last] = {x + p, -root};
        }
        last -= 2;
        break;
      }
      if (steps == kMaxSteps) return false;
      if (steps == kFirstExceptionalStep || steps == kSecondExceptionalStep) {
        shift += x;
        for (int i = 0; i <= last; ++i) a[i][i] -= x;
        const double s = std::abs(a[last][last - 1]) + std::abs(a[last - 1][last - 2]);
        x = 0.75 * s;
        y = x;
        w = -0.4375 * s * s;
      }
      ++steps;
      // Start the bulge where two consecutive small subdiagonal entries allow.
      double p = 0.0;
      double q = 0.0;
      double r = 0.0;
      int m = last - 2;
      for (; m >= low; --m) {
        const double z = a[m][m];
        const double rx = x - z;
        const double sy = y - z;
        p = (rx * sy - w) / a[m + 1][m] + a[m][m + 1];
        q = a[m + 1][m + 1] - z - rx - sy;
        r = a[m + 2][m + 1];
        const double s = std::abs(p) + std::abs(q) + std::abs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == low) break;
        const double u = std::abs(a[m][m - 1]) * (std::abs(q) + std::abs(r));
        const double v =
            std::abs(p) * (std::abs(a[m - 1][m - 1]) + std::abs(z) + std::abs(a[m + 1][m + 1]));
        if (u + v == v) break;
      }
      for (int i = m + 2; i <= last; ++i) {
        a[i][i - 2] = 0.0;
        if (i != m + 2) a[i][i - 3] = 0.0;
      }
      // Chase the bulge down with 3 x 3 reflections (2 x 2 at the end).
      for (int k = m; k <= last - 1; ++k) {
        const bool full = k != last - 1;
        if (k != m) {
          p = a[k][k - 1];
          q = a[k + 1][k - 1];
          r = full ? a[k + 2][k - 1] : 0.0;
          x = std::abs(p) + std::abs(q) + std::abs(r);
          if (x != 0.0) {
            p /= x;
            q /= x;
            r /= x;
          }
        }
        const double s = withSignOf(std::sqrt(p * p + q * q + r * r), p);
        if (s == 0.0) continue;
        if (k == m) {
          if (low != m) a[k][k - 1] = -a[k][k - 1];
        } else {
          a[k][k - 1] = -s * x;
        }
        p += s;
        x = p / s;
        y = q / s;
        const double z = r / s;
        q /= p;
        r /= p;
        for (int j = k; j <= last; ++j) {
          double t = a[k][j] + q * a[k + 1][j];
          if (full) {
            t += r * a[k + 2][j];
            a[k + 2][j] -= t * z;
          }
          a[k + 1][j] -= t * y;
          a[k][j] -= t * x;
        }
        const int rowEnd = std::min(last, k + 3);
        for (int i = low; i <= rowEnd; ++i) {
          double t = x * a[i][k] + y * a[i][k + 1];
          if (full) {
            t += z * a[i][k + 2];
            a[i][k + 2] -= t * r;
          }
          a[i][k + 1] -= t * q;
          a[i][k] -= t;
        }
      }
    } while (low < last - 1);
  }
  return true;
}

}  // namespace

bool ComputeEigenvalues(const Eigen::Matrix<double, 10, 10>& matrix,
                        std::array<std::complex<double>, 10>* eigenvalues) {
  Matrix a;
  for (int i = 0; i < kSize; ++i) {
    for (int j = 0; j < kSize; ++j) a[i][j] = matrix(i, j);
  }
  reduceToHessenberg(a);
  return hessenbergEigenvalues(a, eigenvalues);
}

}  // namespace theia
