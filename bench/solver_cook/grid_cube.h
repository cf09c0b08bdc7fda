// A closed cube mesh of many points, the animated emitter of the solver node benches.
#pragma once

#include <GA/GA_Types.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>

namespace plugin_bench {

// A closed cube of side `size` at the origin whose faces are grids of n x n quads: 6 (n + 1)^2
// points.
inline void addGridCube(GU_Detail &g, float size, int n) {
  for (int face = 0; face < 6; ++face) {
    const int axis = face / 2;
    const float w = face % 2 ? size : 0.0f;
    const GA_Offset first = g.appendPointBlock(static_cast<GA_Size>(n + 1) * (n + 1));
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        float p[3];
        p[axis] = w;
        p[(axis + 1) % 3] = size * i / n;
        p[(axis + 2) % 3] = size * j / n;
        g.setPos3(first + j * (n + 1) + i, UT_Vector3F(p[0], p[1], p[2]));
      }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        GU_PrimPoly *poly = GU_PrimPoly::build(&g, 4, false, false);
        const GA_Offset c = first + j * (n + 1) + i;
        const GA_Offset corners[4] = {c, c + 1, c + n + 2, c + n + 1};
        for (int k = 0; k < 4; ++k) poly->setPointOffset(face % 2 ? k : 3 - k, corners[k]);
      }
  }
}

}  // namespace plugin_bench
