// Test support: forces-input geometry built by hand (polylines, polygons and splines with
// the force schema's type and primary attributes), and a merge of cooked details into one,
// moved by a rigid transform, as a merge and a transform node downstream of force nodes
// would give it.
#pragma once

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_Face.h>
#include <GEO/GEO_PrimType.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/OndrixForceStamp.h"

namespace force_input_geometry {

// A polyline (or closed polygon) through pts on new points.
inline GA_Offset polyline(GU_Detail &gdp, const std::vector<UT_Vector3F> &pts, bool closed = false) {
  // The third argument of build is the open flag, so a closed polygon passes 0 and a polyline 1.
  GU_PrimPoly *poly = GU_PrimPoly::build(&gdp, static_cast<int>(pts.size()), closed ? 0 : 1);
  for (size_t i = 0; i < pts.size(); ++i) gdp.setPos3(poly->getPointOffset(static_cast<GA_Size>(i)), pts[i]);
  // Returns the offset rather than the index, since mark, setPrimFloat and setPrimInt address the
  // primitive by offset.
  return poly->getMapOffset();
}

// Sets the type text (empty: none) and the primary flag (-1: attribute left absent) of prim.
inline void mark(GU_Detail &gdp, GA_Offset prim, const char *type, int primary = 1) {
  // A null type adds no attribute, so a detail can be built without the type text at all. An empty
  // string does add it and stores an empty value for prim.
  if (type) {
    GA_Attribute *a = gdp.findStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type");
    if (!a) a = gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type", 1);
    GA_RWHandleS(a).set(prim, type);
  }
  // An added integer attribute starts at 0 on all primitives. Marking one primitive therefore
  // makes the unmarked ones read as not primary, whereas without the attribute the reader takes
  // every primitive as defining.
  if (primary >= 0) {
    GA_Attribute *a = gdp.findIntTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_primary");
    if (!a) a = gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_primary", 1);
    GA_RWHandleI(a).set(prim, primary);
  }
}

// Writes a float attribute of prim (added with tuple size `size` when missing).
inline void setPrimFloat(GU_Detail &gdp, GA_Offset prim, const char *name, const std::vector<float> &values) {
  // The number of values fixes the tuple size only when the attribute is first added. Later calls
  // reuse the existing attribute, so they should pass no more values than it has components.
  GA_Attribute *a = gdp.findAttribute(GA_ATTRIB_PRIMITIVE, name);
  if (!a) a = gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, name, static_cast<int>(values.size()));
  const GA_RWHandleF h(a);
  for (size_t i = 0; i < values.size(); ++i) h.set(prim, static_cast<int>(i), values[i]);
}
// Integer counterpart of setPrimFloat for a single component. Primitives that were not set hold 0
// once the attribute exists, which the reader takes as a value and not as missing.
inline void setPrimInt(GU_Detail &gdp, GA_Offset prim, const char *name, int value) {
  GA_Attribute *a = gdp.findAttribute(GA_ATTRIB_PRIMITIVE, name);
  if (!a) a = gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, name, 1);
  GA_RWHandleI(a).set(prim, value);
}

// A rotation about z by `angle` radians, then a translation.
struct Rigid {
  float angle = 0.0f;
  UT_Vector3F move{0.0f, 0.0f, 0.0f};
  // The rotation is about the origin and comes before the move, and z changes only through the
  // move. With angle pi/2 and move (1, 0, 0), the point (1, 0, 0) turns to (0, 1, 0) and ends at
  // (1, 1, 0).
  UT_Vector3F apply(const UT_Vector3F &p) const {
    const float c = std::cos(angle), s = std::sin(angle);
    return UT_Vector3F(c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]) + move;
  }
};

// The force schema's primitive attributes, besides the type text.
inline std::vector<std::string> schemaFloatAttributes() {
  std::vector<std::string> names = {"ondrix_force_pos",
                                    "ondrix_force_dir",
                                    "ondrix_force_strength",
                                    "ondrix_force_drag",
                                    "ondrix_force_radius",
                                    "ondrix_force_core_radius",
                                    "ondrix_force_suction",
                                    "ondrix_force_freq",
                                    "ondrix_force_speed",
                                    "ondrix_force_bounds_radius",
                                    "ondrix_force_ww_scale",
                                    "ondrix_curve_follow",
                                    "ondrix_curve_suction",
                                    "ondrix_curve_orbit",
                                    "ondrix_curve_radius",
                                    "ondrix_curve_max_speed",
                                    "ondrix_curve_air_resistance",
                                    "ondrix_curve_inherit_vel"};
  // The lookup table names come from the stamping header, so a table renamed there is still
  // merged.
  for (const char *lut : Maelo_Ondrix::kLutAttrNames) names.push_back(lut);
  return names;
}
// Kept apart from the float names because appendMoved must create these as integer attributes when
// dst lacks them.
inline std::vector<std::string> schemaIntAttributes() {
  return {"ondrix_force_primary",     "ondrix_force_falloff",   "ondrix_force_octaves",      "ondrix_force_use_bounds",
          "ondrix_force_affect_flip", "ondrix_force_affect_ww", "ondrix_curve_treat_as_wind"};
}

// Appends src to dst: its points moved by xform (with Cd and width), its polygons and curves,
// the schema's primitive attributes and the primitive group ondrix_guides.
inline void appendMoved(GU_Detail &dst, const GU_Detail &src, const Rigid &xform) {
  // Maps source point offsets to the new ones. It is sized by offsetSize, not by the point count,
  // because offsets can have holes and the largest may exceed the count.
  std::vector<GA_Offset> pointMap(static_cast<size_t>(src.getPointMap().offsetSize()), GA_INVALID_OFFSET);
  const GA_ROHandleV3 cdIn(src.findFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  const GA_ROHandleF widthIn(src.findFloatTuple(GA_ATTRIB_POINT, "width", 1));
  GA_RWHandleV3 cdOut;
  GA_RWHandleF widthOut;
  // The output handles are bound only when src has the attribute, so a source without Cd or width
  // adds neither. When Cd is added here, points already in dst from an earlier source get the
  // default 1, which is white.
  if (cdIn.isValid()) {
    GA_Attribute *a = dst.findFloatTuple(GA_ATTRIB_POINT, "Cd", 3);
    cdOut.bind(a ? a : dst.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3, GA_Defaults(1.0f)));
  }
  if (widthIn.isValid()) {
    GA_Attribute *a = dst.findFloatTuple(GA_ATTRIB_POINT, "width", 1);
    widthOut.bind(a ? a : dst.addFloatTuple(GA_ATTRIB_POINT, "width", 1));
  }
  for (GA_Iterator it(src.getPointRange()); !it.atEnd(); ++it) {
    const GA_Offset p = dst.appendPoint();
    pointMap[static_cast<size_t>(*it)] = p;
    dst.setPos3(p, xform.apply(src.getPos3(*it)));
    // The weight is copied beside the position because rational splines take their shape from
    // both. A rigid move leaves weights unchanged.
    dst.setPw(p, src.getPw(*it));
    if (cdOut.isValid()) cdOut.set(p, cdIn.get(*it));
    if (widthOut.isValid()) widthOut.set(p, widthIn.get(*it));
  }

  // The group is created in dst as soon as src has it, even with no members, so a merged detail
  // keeps an empty guides group.
  const GA_PrimitiveGroup *guidesIn = src.findPrimitiveGroup("ondrix_guides");
  GA_PrimitiveGroup *guidesOut = nullptr;
  if (guidesIn) {
    guidesOut = dst.findPrimitiveGroup("ondrix_guides");
    if (!guidesOut) guidesOut = dst.newPrimitiveGroup("ondrix_guides");
  }
  const GA_ROHandleS typeIn(src.findStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type"));
  GA_RWHandleS typeOut;
  if (typeIn.isValid()) {
    GA_Attribute *a = dst.findStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type");
    typeOut.bind(a ? a : dst.addStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type", 1));
  }
  struct Copy {
    GA_ROHandleF in;
    GA_RWHandleF out;
    int size;
  };
  std::vector<Copy> copies;
  // Pairs a source attribute with its counterpart in dst, adding that with the source's tuple size
  // when missing. Attributes that src lacks are skipped, so the new primitives then keep whatever
  // default dst has. The integer flag only chooses the storage of an added attribute, as values of
  // both kinds are copied through float handles.
  auto bindCopy = [&](const std::string &name, bool integer) {
    const GA_Attribute *a = src.findAttribute(GA_ATTRIB_PRIMITIVE, name.c_str());
    if (!a) return;
    GA_Attribute *b = dst.findAttribute(GA_ATTRIB_PRIMITIVE, name.c_str());
    if (!b)
      b = integer ? dst.addIntTuple(GA_ATTRIB_PRIMITIVE, name.c_str(), a->getTupleSize())
                  : dst.addFloatTuple(GA_ATTRIB_PRIMITIVE, name.c_str(), a->getTupleSize());
    copies.push_back({GA_ROHandleF(a), GA_RWHandleF(b), a->getTupleSize()});
  };
  // Position and direction attributes are copied as they stand, without the rigid transform. After
  // a move they still hold the old placement while the points hold the new one, so a reader has to
  // prefer the points.
  for (const std::string &name : schemaFloatAttributes()) bindCopy(name, false);
  for (const std::string &name : schemaIntAttributes()) bindCopy(name, true);

  // Points must all be mapped before this loop, since each vertex is wired through pointMap.
  for (GA_Iterator it(src.getPrimitiveRange()); !it.atEnd(); ++it) {
    const GA_Primitive &prim = *src.getPrimitive(*it);
    // The same primitive type is appended so that a spline stays a spline. A type that is not a
    // face gives null, and the assertion then returns from the function with the rest of src not
    // merged.
    auto *face = dynamic_cast<GEO_Face *>(dst.appendPrimitive(prim.getTypeId()));
    ASSERT_NE(face, nullptr) << "only polygons and curves are merged";
    // Carries over what belongs to the primitive itself rather than to its points or attributes,
    // such as whether the face is closed.
    face->copySubclassData(&prim);
    for (GA_Size v = 0; v < prim.getVertexCount(); ++v)
      face->appendVertex(pointMap[static_cast<size_t>(prim.getPointOffset(v))]);
    const GA_Offset o = face->getMapOffset();
    if (typeOut.isValid()) typeOut.set(o, typeIn.get(*it));
    for (const Copy &c : copies)
      for (int k = 0; k < c.size; ++k) c.out.set(o, k, c.in.get(*it, k));
    // guidesOut is non-null only when guidesIn is, so the one test covers both pointers.
    if (guidesOut && guidesIn->containsOffset(*it)) guidesOut->addOffset(o);
  }
}

}  // namespace force_input_geometry
