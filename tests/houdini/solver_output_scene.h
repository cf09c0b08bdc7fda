// Geometry another session saved from the solver node's output. The scene, built the same way
// by the helper process that cooks it and by the test that runs a session beside it: the core
// tests' coarse dam break (a 1.92 x 0.96 x 0.96 m tank of 8 cm cells, input 0 a column of the
// given width) through a solver node with its disk cache on, cooked frame by frame. The
// output's points (with their attributes and groups) and detail attributes are kept in files
// and read back into a detail, as a file cache or a locked node keeps the geometry and a later
// session loads it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <GA/GA_ATINumeric.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <hdk_test_host/test_host.h>
#include <OP/OP_Context.h>
#include <OP/OP_Node.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Vector3.h>

// The six faces of box [lo, hi] on eight shared points, wound alike (each face's corners run
// the same way seen from outside).
inline GU_Detail *addBox(GU_Detail &g, const UT_Vector3F &lo, const UT_Vector3F &hi) {
  const GA_Offset first = g.appendPointBlock(8);
  for (int k = 0; k < 8; ++k)
    g.setPos3(first + k, UT_Vector3F(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z()));
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto &f : faces) {
    GU_PrimPoly *poly = GU_PrimPoly::build(&g, 4, 0, 0);
    for (int i = 0; i < 4; ++i) poly->setPointOffset(i, first + f[i]);
  }
  return &g;
}

// The frame whose output the helper saves, cooked after frames 1 and 2.
constexpr int kSavedSolverFrame = 3;

// The solver node of the scene, caching into cacheDir; its column is columnWidth wide.
inline SOP_Node *buildSolverOutputScene(const std::string &cacheDir, float columnWidth) {
  auto *solver = dynamic_cast<SOP_Node *>(hdk_test_host::createNode("maelo::ondrix_solver", "solver"));
  if (!solver) return nullptr;
  const float size[3] = {1.92f, 0.96f, 0.96f};
  solver->setInt("domain_custom", 0, 0, 1);
  for (int i = 0; i < 3; ++i) {
    solver->setFloat("domain_size", i, 0, size[i]);
    solver->setFloat("domain_center", i, 0, 0.5f * size[i]);
  }
  solver->setFloat("dx", 0, 0, 0.08);
  solver->setInt("cache_mode", 0, 0, 1);
  solver->setString(UT_StringHolder(cacheDir), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), UT_Vector3F(0, 0, 0), UT_Vector3F(columnWidth, 0.64f, 0.96f));
  solver->setInput(0, column);
  return solver;
}

// The time of frame `frame` at the scene's 24 frames per second.
inline OP_Context solverSceneFrame(int frame) { return OP_Context((frame - 1) / 24.0); }

// Cooks frames 1..kSavedSolverFrame; the output of the last, or null when a cook failed.
inline const GU_Detail *cookSolverOutputScene(SOP_Node &solver) {
  for (int frame = 1; frame <= kSavedSolverFrame; ++frame) {
    OP_Context context = solverSceneFrame(frame);
    if (!solver.cook(context)) return nullptr;
  }
  OP_Context last = solverSceneFrame(kSavedSolverFrame);
  return solver.getCookedGeo(last);
}

// Writes the public detail attributes of gdp (numbers and strings, with their storage and
// tuple size) to path. False when the file cannot be written or an attribute is of another
// kind.
inline bool saveDetailAttributes(const GU_Detail &gdp, const std::string &path) {
  std::ostringstream out;
  bool known = true;
  gdp.attribs().forEachAttribute(GA_SCOPE_PUBLIC, [&](const GA_Attribute *a) {
    const int size = a->getTupleSize();
    const std::string name = a->getName().toStdString();
    if (const GA_ATINumeric *numeric = GA_ATINumeric::cast(a)) {
      const bool integer = a->getStorageClass() == GA_STORECLASS_INT;
      out << name << (integer ? " i " : " f ") << int(numeric->getStorage()) << ' ' << size << '\n';
      char value[40];
      for (int i = 0; i < size; ++i) {
        if (integer)
          std::snprintf(value, sizeof(value), "%lld ",
                        static_cast<long long>(GA_ROHandleID(a).get(GA_DETAIL_OFFSET, i)));
        else
          std::snprintf(value, sizeof(value), "%.17g ", static_cast<double>(GA_ROHandleD(a).get(GA_DETAIL_OFFSET, i)));
        out << value;
      }
      out << '\n';
    } else if (a->getStorageClass() == GA_STORECLASS_STRING) {
      out << name << " s " << int(GA_STORE_STRING) << ' ' << size << '\n';
      for (int i = 0; i < size; ++i) {
        const std::string text = GA_ROHandleS(a).get(GA_DETAIL_OFFSET, i).toStdString();
        out << text.size() << ' ' << text << '\n';
      }
    } else {
      known = false;
    }
  });
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.str();
  return known && file.good();
}

// Adds the detail attributes saved in path to gdp. False when the file cannot be read whole.
inline bool loadDetailAttributes(const std::string &path, GU_Detail &gdp) {
  std::ifstream in(path, std::ios::binary);
  std::string name, kind;
  int storage = 0, size = 0;
  bool any = false;
  while (in >> name >> kind >> storage >> size) {
    if (size < 1) return false;
    if (kind == "i" || kind == "f") {
      GA_Attribute *a = kind == "i" ? gdp.addIntTuple(GA_ATTRIB_DETAIL, name, size, GA_Defaults(0), nullptr, nullptr,
                                                      static_cast<GA_Storage>(storage))
                                    : gdp.addFloatTuple(GA_ATTRIB_DETAIL, name, size, GA_Defaults(0.0), nullptr,
                                                        nullptr, static_cast<GA_Storage>(storage));
      if (!a) return false;
      for (int i = 0; i < size; ++i) {
        if (kind == "i") {
          long long v = 0;
          if (!(in >> v)) return false;
          GA_RWHandleID(a).set(GA_DETAIL_OFFSET, i, static_cast<int64>(v));
        } else {
          double v = 0;
          if (!(in >> v)) return false;
          GA_RWHandleD(a).set(GA_DETAIL_OFFSET, i, v);
        }
      }
    } else if (kind == "s") {
      GA_RWHandleS h(gdp.addStringTuple(GA_ATTRIB_DETAIL, name, size));
      if (!h.isValid()) return false;
      for (int i = 0; i < size; ++i) {
        size_t length = 0;
        if (!(in >> length) || in.get() != ' ') return false;
        std::string text(length, '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(length))) return false;
        h.set(GA_DETAIL_OFFSET, i, UT_StringHolder(text));
      }
    } else {
      return false;
    }
    any = true;
  }
  return any && in.eof();
}

// Writes gdp's points in point order to path, as a file cache keeps them: the positions,
// every public numeric point attribute (storage, tuple size, each value exactly: reals as
// hexadecimal floats) and the members of each point group. False when the file cannot be
// written.
inline bool savePoints(const GU_Detail &gdp, const std::string &path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const GA_Size count = gdp.getNumPoints();
  file << count << '\n';
  char line[128];
  for (GA_Index i = 0; i < count; ++i) {
    const UT_Vector3 p = gdp.getPos3(gdp.pointOffset(i));
    std::snprintf(line, sizeof(line), "%a %a %a\n", double(p.x()), double(p.y()), double(p.z()));
    file << line;
  }
  gdp.pointAttribs().forEachAttribute(GA_SCOPE_PUBLIC, [&](const GA_Attribute *a) {
    const GA_ATINumeric *numeric = GA_ATINumeric::cast(a);
    if (!numeric || a == gdp.getP()) return;
    const bool integer = a->getStorageClass() == GA_STORECLASS_INT;
    const int size = a->getTupleSize();
    file << "attribute " << a->getName().toStdString() << (integer ? " i " : " f ") << int(numeric->getStorage())
         << ' ' << size << '\n';
    for (GA_Index i = 0; i < count; ++i)
      for (int c = 0; c < size; ++c) {
        if (integer)
          std::snprintf(line, sizeof(line), "%lld ", static_cast<long long>(GA_ROHandleID(a).get(gdp.pointOffset(i), c)));
        else
          std::snprintf(line, sizeof(line), "%a ", static_cast<double>(GA_ROHandleD(a).get(gdp.pointOffset(i), c)));
        file << line;
      }
    file << '\n';
  });
  for (const char *name : {"flip", "ww", "ondrix_whitewater", "ondrix_guides", "ondrix_particles"}) {
    const GA_PointGroup *group = gdp.findPointGroup(name);
    if (!group) continue;
    file << "group " << name << ' ' << group->entries() << '\n';
    for (GA_Index i = 0; i < count; ++i)
      if (group->containsOffset(gdp.pointOffset(i))) file << i << ' ';
    file << '\n';
  }
  return file.good();
}

// Appends the points saved in path to gdp, with their attributes and groups. False when the
// file cannot be read whole.
inline bool loadPoints(const std::string &path, GU_Detail &gdp) {
  std::ifstream in(path, std::ios::binary);
  long long count = -1;
  if (!(in >> count) || count < 0) return false;
  const GA_Offset first = gdp.appendPointBlock(static_cast<GA_Size>(count));
  std::string x, y, z;
  for (long long i = 0; i < count; ++i) {
    if (!(in >> x >> y >> z)) return false;
    gdp.setPos3(first + static_cast<GA_Offset>(i),
                UT_Vector3(std::strtof(x.c_str(), nullptr), std::strtof(y.c_str(), nullptr),
                           std::strtof(z.c_str(), nullptr)));
  }
  std::string what, name, kind, value;
  while (in >> what >> name) {
    if (what == "group") {
      long long members = 0;
      if (!(in >> members)) return false;
      GA_PointGroup *group = gdp.newPointGroup(name.c_str());
      for (long long k = 0; k < members; ++k) {
        long long i = 0;
        if (!(in >> i) || i < 0 || i >= count) return false;
        group->addOffset(first + static_cast<GA_Offset>(i));
      }
      continue;
    }
    int storage = 0, size = 0;
    if (what != "attribute" || !(in >> kind >> storage >> size) || size < 1) return false;
    GA_Attribute *a = kind == "i" ? gdp.addIntTuple(GA_ATTRIB_POINT, name, size, GA_Defaults(0), nullptr, nullptr,
                                                    static_cast<GA_Storage>(storage))
                                  : gdp.addFloatTuple(GA_ATTRIB_POINT, name, size, GA_Defaults(0.0), nullptr, nullptr,
                                                      static_cast<GA_Storage>(storage));
    if (!a) return false;
    for (long long i = 0; i < count; ++i)
      for (int c = 0; c < size; ++c) {
        if (!(in >> value)) return false;
        const GA_Offset off = first + static_cast<GA_Offset>(i);
        if (kind == "i")
          GA_RWHandleID(a).set(off, c, static_cast<int64>(std::strtoll(value.c_str(), nullptr, 10)));
        else
          GA_RWHandleD(a).set(off, c, std::strtod(value.c_str(), nullptr));
      }
  }
  return in.eof();
}
