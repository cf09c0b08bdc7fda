// UT_Ramp: key storage and lookup with constant, linear, Catmull-Rom and monotone cubic
// (Fritsch-Carlson tangents, no overshoot) interpolation. Bezier, B-spline and Hermite
// keys interpolate as Catmull-Rom here.
#include <algorithm>
#include <cmath>

#include <UT/UT_Ramp.h>

const UT_ColorNode *UT_Ramp::getNode(int i) const {
  return i >= 0 && i < getNodeCount() ? &myNodes[i] : nullptr;
}

void UT_Ramp::addNode(fpreal pos, const UT_FRGBA &color, UT_SPLINE_BASIS basis, bool) {
  UT_ColorNode node(pos, color, basis);
  auto it = std::upper_bound(myNodes.begin(), myNodes.end(), node.t,
                             [](float t, const UT_ColorNode &n) { return t < n.t; });
  myNodes.insert(it, node);
}

void UT_Ramp::addNode(fpreal pos, fpreal32 fvals[4], UT_SPLINE_BASIS basis, bool current) {
  addNode(pos, UT_FRGBA(fvals[0], fvals[1], fvals[2], fvals[3]), basis, current);
}

void UT_Ramp::addNode(fpreal pos, fpreal64 fvals[4], UT_SPLINE_BASIS basis, bool current) {
  addNode(pos,
          UT_FRGBA(static_cast<float>(fvals[0]), static_cast<float>(fvals[1]), static_cast<float>(fvals[2]),
                   static_cast<float>(fvals[3])),
          basis, current);
}

namespace {

float channel(const UT_ColorNode &n, int c) {
  switch (c) {
    case 0: return n.rgba.r;
    case 1: return n.rgba.g;
    case 2: return n.rgba.b;
    default: return n.rgba.a;
  }
}

// Tangent at key k of channel c.
double tangent(const std::vector<UT_ColorNode> &nodes, size_t k, int c, bool monotone) {
  const size_t n = nodes.size();
  auto slope = [&](size_t a) {
    const double h = double(nodes[a + 1].t) - double(nodes[a].t);
    return h > 0 ? (double(channel(nodes[a + 1], c)) - double(channel(nodes[a], c))) / h : 0.0;
  };
  if (k == 0) return slope(0);
  if (k + 1 >= n) return slope(n - 2);
  const double d0 = slope(k - 1);
  const double d1 = slope(k);
  if (!monotone) {
    const double h = double(nodes[k + 1].t) - double(nodes[k - 1].t);
    return h > 0 ? (double(channel(nodes[k + 1], c)) - double(channel(nodes[k - 1], c))) / h : 0.0;
  }
  if (d0 * d1 <= 0) return 0.0;
  const double h0 = double(nodes[k].t) - double(nodes[k - 1].t);
  const double h1 = double(nodes[k + 1].t) - double(nodes[k].t);
  const double w1 = 2 * h1 + h0;
  const double w2 = h1 + 2 * h0;
  return (w1 + w2) / (w1 / d0 + w2 / d1);
}

}  // namespace

void UT_Ramp::rampLookup(fpreal pos, float values[4]) const {
  if (myNodes.empty()) return;
  if (pos <= myNodes.front().t || myNodes.size() == 1) {
    for (int c = 0; c < 4; ++c) values[c] = channel(myNodes.front(), c);
    return;
  }
  if (pos >= myNodes.back().t) {
    for (int c = 0; c < 4; ++c) values[c] = channel(myNodes.back(), c);
    return;
  }
  size_t k = 0;
  while (k + 2 < myNodes.size() && pos >= myNodes[k + 1].t) ++k;
  const UT_ColorNode &a = myNodes[k];
  const UT_ColorNode &b = myNodes[k + 1];
  const double h = double(b.t) - double(a.t);
  const double u = h > 0 ? (pos - double(a.t)) / h : 0.0;
  for (int c = 0; c < 4; ++c) {
    const double ya = channel(a, c);
    const double yb = channel(b, c);
    double v;
    switch (a.basis) {
      case UT_SPLINE_CONSTANT:
        v = ya;
        break;
      case UT_SPLINE_LINEAR:
        v = ya + (yb - ya) * u;
        break;
      default: {
        const bool monotone = a.basis == UT_SPLINE_MONOTONECUBIC;
        const double ma = tangent(myNodes, k, c, monotone) * h;
        const double mb = tangent(myNodes, k + 1, c, monotone) * h;
        const double u2 = u * u;
        const double u3 = u2 * u;
        v = (2 * u3 - 3 * u2 + 1) * ya + (u3 - 2 * u2 + u) * ma + (-2 * u3 + 3 * u2) * yb + (u3 - u2) * mb;
      }
    }
    values[c] = static_cast<float>(v);
  }
}
