// Content fingerprints of input geometry (see the header for what is folded and in which
// order). Values are folded by their bits in a fixed width: reals as 64-bit doubles of the
// stored value, integers as 64-bit, strings by their bytes and length, so that the fingerprint
// depends on the content and not on how or where the detail was built.
#include "common/OndrixGeometryFingerprint.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_ATIString.h>
#include <GA/GA_AttributeDict.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_Face.h>
#include <GEO/GEO_PrimVDB.h>
#include <GEO/GEO_PrimVolume.h>
#include <GU/GU_Detail.h>
#include <UT/UT_ParallelUtil.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixGdpExtraction.h"

namespace Maelo_Ondrix {

namespace {

class Fold {
 public:
  void bytes(const void *data, size_t n) { myHash = detail::fnv1a64(data, n, myHash); }
  void i64(int64 v) { bytes(&v, sizeof(v)); }
  void f64(double v) {
    if (v == 0.0) v = 0.0;  // -0 as +0
    bytes(&v, sizeof(v));
  }
  void text(const std::string &s) {
    i64(static_cast<int64>(s.size()));
    bytes(s.data(), s.size());
  }
  uint64 value() const { return myHash; }

 private:
  uint64 myHash = detail::kFnv1aOffsetBasis;
};

std::vector<GA_Offset> offsetsInOrder(const GA_IndexMap &map) {
  std::vector<GA_Offset> out(static_cast<size_t>(map.indexSize()));
  for (GA_Index i = 0; i < map.indexSize(); ++i) out[static_cast<size_t>(i)] = map.offsetFromIndex(i);
  return out;
}

std::vector<const GA_Attribute *> publicAttributesByName(const GA_AttributeDict &dict) {
  std::vector<const GA_Attribute *> out;
  dict.forEachAttribute(GA_SCOPE_PUBLIC, [&](GA_Attribute *a) { out.push_back(a); });
  std::sort(out.begin(), out.end(), [](const GA_Attribute *a, const GA_Attribute *b) {
    return a->getName().toStdString() < b->getName().toStdString();
  });
  return out;
}

void foldAttributes(Fold &f, const GA_AttributeDict &dict, const std::vector<GA_Offset> &offsets) {
  for (const GA_Attribute *a : publicAttributesByName(dict)) {
    const int tuple = a->getTupleSize();
    f.text(a->getName().toStdString());
    f.i64(a->getStorageClass());
    f.i64(tuple);
    if (const GA_ATIString *s = GA_ATIString::cast(a)) {
      for (GA_Offset off : offsets)
        for (int c = 0; c < tuple; ++c) f.text(s->getString(off, c).toStdString());
      continue;
    }
    const GA_AIFTuple *values = a->getAIFTuple();
    if (!values) continue;
    const bool integer = a->getStorageClass() == GA_STORECLASS_INT;
    std::vector<int64> ints(static_cast<size_t>(tuple));
    std::vector<fpreal64> reals(static_cast<size_t>(tuple));
    for (GA_Offset off : offsets) {
      if (integer) {
        if (values->get(a, off, ints.data(), tuple))
          for (int64 v : ints) f.i64(v);
      } else if (values->get(a, off, reals.data(), tuple)) {
        for (fpreal64 v : reals) f.f64(v);
      }
    }
  }
}

template <typename GridT>
bool foldGridValues(Fold &f, const openvdb::GridBase &base) {
  const GridT *grid = dynamic_cast<const GridT *>(&base);
  if (!grid) return false;
  for (auto it = grid->cbeginValueOn(); it; ++it) {
    const openvdb::Coord c = it.getCoord();
    f.i64(c.x()), f.i64(c.y()), f.i64(c.z());
    f.i64(it.isVoxelValue() ? 1 : static_cast<int64>(it.getVoxelCount()));
    const auto v = it.getValue();
    if constexpr (std::is_arithmetic_v<decltype(v)>)
      f.f64(static_cast<double>(v));
    else
      for (int k = 0; k < 3; ++k) f.f64(static_cast<double>(v[k]));
  }
  return true;
}

void foldGrid(Fold &f, const openvdb::GridBase &grid) {
  f.text(grid.type());
  const openvdb::Mat4d m = grid.transform().baseMap()->getAffineMap()->getMat4();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) f.f64(m(r, c));
  f.i64(static_cast<int64>(grid.activeVoxelCount()));
  if (foldGridValues<openvdb::FloatGrid>(f, grid)) {
    f.f64(static_cast<const openvdb::FloatGrid &>(grid).background());
  } else if (foldGridValues<openvdb::Vec3fGrid>(f, grid)) {
    const openvdb::Vec3f b = static_cast<const openvdb::Vec3fGrid &>(grid).background();
    for (int k = 0; k < 3; ++k) f.f64(b[k]);
  } else {
    foldGridValues<openvdb::DoubleGrid>(f, grid) || foldGridValues<openvdb::Vec3dGrid>(f, grid) ||
        foldGridValues<openvdb::Int32Grid>(f, grid) || foldGridValues<openvdb::BoolGrid>(f, grid);
  }
}

}  // namespace

uint64 geometryContentFingerprint(const GU_Detail &gdp) {
  Fold f;
  f.i64(gdp.getNumPoints());
  f.i64(gdp.getNumVertices());
  f.i64(gdp.getNumPrimitives());

  const std::vector<GA_Offset> points = offsetsInOrder(gdp.getPointMap());
  const std::vector<GA_Offset> vertices = offsetsInOrder(gdp.getVertexMap());
  const std::vector<GA_Offset> prims = offsetsInOrder(gdp.getPrimitiveMap());
  foldAttributes(f, gdp.pointAttribs(), points);
  foldAttributes(f, gdp.vertexAttribs(), vertices);
  foldAttributes(f, gdp.primitiveAttribs(), prims);
  foldAttributes(f, gdp.attribs(), {GA_DETAIL_OFFSET});
  // The point readers pass over the guide points of an upstream solver's output.
  if (const GA_PointGroup *guides = gdp.findPointGroup("ondrix_guides")) {
    f.i64(guides->entries());
    for (size_t i = 0; i < points.size(); ++i)
      if (guides->containsOffset(points[i])) f.i64(static_cast<int64>(i));
  }

  for (GA_Offset off : prims) {
    const GEO_Primitive *prim = gdp.getGEOPrimitive(off);
    f.i64(prim->getTypeId().get());
    const GA_Size n = prim->getVertexCount();
    f.i64(n);
    for (GA_Size i = 0; i < n; ++i) f.i64(prim->getPointIndex(i));
    if (const GEO_Face *face = dynamic_cast<const GEO_Face *>(prim)) f.i64(face->isClosed() ? 1 : 0);
    if (const GEO_PrimVDB *vdb = dynamic_cast<const GEO_PrimVDB *>(prim)) foldGrid(f, vdb->getGrid());
  }
  return f.value();
}

// ---------------------------------------------------------------------------------------------
// The input-stage fingerprint.

namespace {

// 64-bit words mixed one at a time (multiply, rotate, multiply), and byte arrays by XXH3 (the
// distribution's xxHash) seeded with the running value, then their length: stable, since it
// depends only on the bytes and their order, and far cheaper per byte than FNV-1a.
class WordFold {
 public:
  explicit WordFold(uint64 seed = 0x6f6e647269787031ull) : myHash(seed) {}
  static uint64 mix(uint64 h, uint64 w) {
    h ^= w * 0x9e3779b97f4a7c15ull;
    return ((h << 29) | (h >> 35)) * 0xbf58476d1ce4e5b9ull;
  }
  void word(uint64 w) { myHash = mix(myHash, w); }
  void bytes(const void *data, size_t n) {
    word(static_cast<uint64>(XXH3_64bits_withSeed(data, n, myHash)));
    word(static_cast<uint64>(n));
  }
  void i64(int64 v) { word(static_cast<uint64>(v)); }
  void text(const std::string &s) { bytes(s.data(), s.size()); }
  uint64 value() const { return myHash ^ (myHash >> 31); }

 private:
  uint64 myHash;
};

// Chunks of a fixed size folded on all threads, then their values folded in order: the same
// value on any number of threads.
constexpr size_t kChunkBytes = size_t(1) << 16;

template <class ChunkFold>
void foldChunks(WordFold &f, size_t chunks, ChunkFold chunkFold) {
  f.i64(static_cast<int64>(chunks));
  if (chunks == 0) return;
  std::vector<uint64> values(chunks);
  UTparallelFor(UT_BlockedRange<size_t>(0, chunks), [&](const UT_BlockedRange<size_t> &r) {
    for (size_t c = r.begin(); c != r.end(); ++c) values[c] = chunkFold(c);
  });
  f.bytes(values.data(), values.size() * sizeof(uint64));
}

void foldArray(WordFold &f, const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  f.i64(static_cast<int64>(n));
  foldChunks(f, (n + kChunkBytes - 1) / kChunkBytes, [&](size_t c) {
    WordFold chunk;
    const size_t begin = c * kChunkBytes;
    chunk.bytes(p + begin, std::min(kChunkBytes, n - begin));
    return chunk.value();
  });
}

// Elements per chunk of the element-wise folds: a fixed count, so that the value does not
// depend on the number of threads.
constexpr GA_Size kChunkElements = 8192;

// Calls run(offset, n, at) for each run of consecutive offsets that the elements [begin, end)
// of the map's order occupy, `at` counting elements from begin.
template <class Run>
void forEachOffsetRun(const GA_IndexMap &map, GA_Index begin, GA_Index end, Run run) {
  if (map.isTrivialMap()) {
    if (end > begin) run(GA_Offset(begin), GA_Size(end - begin), GA_Size(0));
    return;
  }
  for (GA_Index i = begin; i < end;) {
    const GA_Offset start = map.offsetFromIndex(i);
    GA_Index j = i + 1;
    while (j < end && map.offsetFromIndex(j) == start + (j - i)) ++j;
    run(start, GA_Size(j - i), GA_Size(i - begin));
    i = j;
  }
}

// The elements [0, count) in chunks of kChunkElements, chunkFold(begin, end) giving each
// chunk's value.
template <class ChunkFold>
void foldElementChunks(WordFold &f, GA_Size count, ChunkFold chunkFold) {
  const size_t elements = static_cast<size_t>(std::max<GA_Size>(count, 0));
  foldChunks(f, (elements + kChunkElements - 1) / kChunkElements, [&](size_t c) {
    const GA_Index begin = static_cast<GA_Index>(c) * kChunkElements;
    return chunkFold(begin, std::min<GA_Index>(begin + kChunkElements, static_cast<GA_Index>(elements)));
  });
}

// Every component of every element in the map's order, read as T (the attribute's storage
// type), -0 as +0 for reals.
template <typename T>
void foldNumericValues(WordFold &f, const GA_ATINumeric *a, const GA_IndexMap &map, GA_Size count) {
  const int tuple = a->getTupleSize();
  const GA_ROHandleT<T> values(a);
  const GA_ROHandleT<UT_Vector3T<T>> vectors(std::is_floating_point_v<T> ? a : nullptr);
  foldElementChunks(f, count, [&](GA_Index begin, GA_Index end) {
    thread_local std::vector<T> chunkValues;  // one buffer per thread, kept from chunk to chunk
    chunkValues.resize(static_cast<size_t>(end - begin) * tuple);
    forEachOffsetRun(map, begin, end, [&](GA_Offset start, GA_Size n, GA_Size at) {
      if constexpr (std::is_floating_point_v<T>) {
        if (tuple == 3) {  // vectors whole, in one pass
          vectors.getBlock(start, n, reinterpret_cast<UT_Vector3T<T> *>(&chunkValues[at * 3]));
          return;
        }
      }
      for (int c = 0; c < tuple; ++c) values.getBlock(start, n, &chunkValues[at * tuple + c], tuple, c);
    });
    if constexpr (std::is_floating_point_v<T>)
      for (T &v : chunkValues)
        if (v == T(0)) v = T(0);
    WordFold chunk;
    chunk.bytes(chunkValues.data(), chunkValues.size() * sizeof(T));
    return chunk.value();
  });
}

// An attribute's values in the map's element order: a numeric attribute's in its storage
// type, a string attribute's texts; its name, storage and tuple size first. A missing one
// folds as missing.
void foldAttribute(WordFold &f, const GA_Attribute *a, const GA_IndexMap &map, GA_Size count) {
  if (!a) {
    f.i64(-1);
    return;
  }
  const int tuple = a->getTupleSize();
  f.text(a->getName().toStdString());
  f.i64(a->getStorageClass());
  f.i64(tuple);
  if (const GA_ATIString *s = GA_ATIString::cast(a)) {
    for (GA_Index i = 0; i < count; ++i)
      for (int c = 0; c < tuple; ++c) f.text(s->getString(map.offsetFromIndex(i), c).toStdString());
    return;
  }
  const GA_ATINumeric *numeric = GA_ATINumeric::cast(a);
  if (!numeric) return;
  const GA_Storage storage = numeric->getStorage();
  f.i64(storage);
  switch (storage) {
    case GA_STORE_REAL64: return foldNumericValues<fpreal64>(f, numeric, map, count);
    case GA_STORE_REAL32:
    case GA_STORE_REAL16: return foldNumericValues<fpreal32>(f, numeric, map, count);
    case GA_STORE_INT64: return foldNumericValues<int64>(f, numeric, map, count);
    default: return foldNumericValues<int32>(f, numeric, map, count);
  }
}

// Which points a point group holds, one bit per point in point order; a missing group folds
// as missing.
void foldPointGroup(WordFold &f, const GU_Detail &gdp, const std::string &name) {
  f.text(name);
  const GA_PointGroup *group = gdp.findPointGroup(name.c_str());
  if (!group) {
    f.i64(-1);
    return;
  }
  const GA_IndexMap &map = gdp.getPointMap();
  foldElementChunks(f, gdp.getNumPoints(), [&](GA_Index begin, GA_Index end) {
    WordFold chunk;
    uint64 bits = 0;
    for (GA_Index i = begin; i < end; ++i) {
      if (group->containsOffset(map.offsetFromIndex(i))) bits |= uint64(1) << ((i - begin) & 63);
      if (((i - begin) & 63) == 63 || i + 1 == end) chunk.word(bits), bits = 0;
    }
    return chunk.value();
  });
}

// Each primitive's type, closed flag and point indices, in primitive index order: each chunk's
// words gathered into a buffer of its own and folded as one array.
void foldVertexLists(WordFold &f, const GU_Detail &gdp) {
  const GA_IndexMap &map = gdp.getPrimitiveMap();
  const GA_IndexMap &points = gdp.getPointMap();
  const bool trivialPrims = map.isTrivialMap(), trivialPoints = points.isTrivialMap();
  const size_t prims = static_cast<size_t>(gdp.getNumPrimitives());
  constexpr size_t kPrimsPerChunk = 4096;
  f.i64(static_cast<int64>(prims));
  foldChunks(f, (prims + kPrimsPerChunk - 1) / kPrimsPerChunk, [&](size_t c) {
    thread_local std::vector<int64> words;  // one buffer per thread, kept from chunk to chunk
    size_t used = 0;
    const size_t end = std::min(prims, (c + 1) * kPrimsPerChunk);
    for (size_t i = c * kPrimsPerChunk; i < end; ++i) {
      const GA_Index index = static_cast<GA_Index>(i);
      const GEO_Primitive *prim = gdp.getGEOPrimitive(trivialPrims ? GA_Offset(index) : map.offsetFromIndex(index));
      const GA_PrimitiveTypeId type = prim->getTypeId();
      const GA_Size n = prim->getVertexCount();
      const GEO_Face *face = type == GEO_PRIMPOLY ? static_cast<const GEO_Face *>(prim)
                                                  : dynamic_cast<const GEO_Face *>(prim);
      if (words.size() < used + 1 + static_cast<size_t>(n)) words.resize(2 * (used + 1 + static_cast<size_t>(n)));
      int64 *out = words.data() + used;
      // The type, the closed flag and the vertex count in one word.
      *out++ = (static_cast<int64>(type.get()) << 33) | (face && face->isClosed() ? int64(1) << 32 : 0) | n;
      for (GA_Size k = 0; k < n; ++k) {
        const GA_Offset point = gdp.vertexPoint(prim->getVertexOffset(k));
        *out++ = trivialPoints ? static_cast<int64>(point) : static_cast<int64>(points.indexFromOffset(point));
      }
      used = static_cast<size_t>(out - words.data());
    }
    WordFold chunk;
    chunk.bytes(words.data(), used * sizeof(int64));
    return chunk.value();
  });
}

// Every value a sampler of the grid can meet: the leaves' active masks and whole buffers
// (inactive voxels keep values too), then the tiles above them that are active or differ from
// the background, then the background.
template <typename GridT>
bool foldTree(WordFold &f, const openvdb::GridBase &base) {
  const GridT *grid = dynamic_cast<const GridT *>(&base);
  if (!grid) return false;
  using TreeT = typename GridT::TreeType;
  using LeafT = typename TreeT::LeafNodeType;
  using ValueT = typename GridT::ValueType;
  const TreeT &tree = grid->tree();
  std::vector<const LeafT *> leaves;
  tree.getNodes(leaves);
  constexpr size_t kLeavesPerChunk = 64;
  f.i64(static_cast<int64>(leaves.size()));
  foldChunks(f, (leaves.size() + kLeavesPerChunk - 1) / kLeavesPerChunk, [&](size_t c) {
    WordFold chunk;
    const size_t end = std::min(leaves.size(), (c + 1) * kLeavesPerChunk);
    for (size_t i = c * kLeavesPerChunk; i < end; ++i) {
      const LeafT &leaf = *leaves[i];
      const openvdb::Coord o = leaf.origin();
      chunk.i64(o.x()), chunk.i64(o.y()), chunk.i64(o.z());
      for (openvdb::Index w = 0; w < LeafT::NodeMaskType::WORD_COUNT; ++w)
        chunk.word(leaf.getValueMask().template getWord<openvdb::Index64>(w));
      chunk.bytes(leaf.buffer().data(), sizeof(ValueT) * LeafT::SIZE);
    }
    return chunk.value();
  });
  // The tiles, node by node (the root's, then the internal nodes' level by level): each
  // tile's place in its node's table, whether it is active, and its value.
  const ValueT background = tree.background();
  auto foldTiles = [&](WordFold &w, const auto &node) {
    for (auto it = node.cbeginValueAll(); it; ++it) {
      const ValueT v = *it;
      if (!it.isValueOn() && v == background) continue;
      const openvdb::Coord c = it.getCoord();
      w.i64(c.x()), w.i64(c.y()), w.i64(c.z());
      w.i64(it.isValueOn() ? 1 : 0);
      w.bytes(&v, sizeof(v));
    }
  };
  foldTiles(f, tree.root());
  using UpperT = typename TreeT::RootNodeType::ChildNodeType;
  using LowerT = typename UpperT::ChildNodeType;
  std::vector<const UpperT *> uppers;
  std::vector<const LowerT *> lowers;
  tree.getNodes(uppers);
  tree.getNodes(lowers);
  f.i64(static_cast<int64>(uppers.size()));
  f.i64(static_cast<int64>(lowers.size()));
  auto foldNodes = [&](const auto &nodes) {
    foldChunks(f, nodes.size(), [&](size_t c) {
      WordFold chunk;
      const openvdb::Coord o = nodes[c]->origin();
      chunk.i64(o.x()), chunk.i64(o.y()), chunk.i64(o.z());
      foldTiles(chunk, *nodes[c]);
      return chunk.value();
    });
  };
  foldNodes(uppers);
  foldNodes(lowers);
  f.bytes(&background, sizeof(background));
  return true;
}

void foldVolumes(WordFold &f, const GU_Detail &gdp) {
  for (GA_Iterator it(gdp.getPrimitiveRange()); !it.atEnd(); ++it) {
    const GEO_Primitive *prim = gdp.getGEOPrimitive(*it);
    const GA_PrimitiveTypeId type = prim->getTypeId();
    if (type != GEO_PRIMVDB && type != GEO_PRIMVOLUME) continue;
    if (const GEO_PrimVDB *vdb = dynamic_cast<const GEO_PrimVDB *>(prim)) {
      const openvdb::GridBase &grid = vdb->getGrid();
      f.i64(static_cast<int64>(gdp.primitiveIndex(*it)));
      f.text(grid.type());
      f.text(grid.getName());
      f.i64(static_cast<int64>(grid.getGridClass()));
      const openvdb::Mat4d m = grid.transform().baseMap()->getAffineMap()->getMat4();
      f.bytes(&m, sizeof(m));
      if (!(foldTree<openvdb::FloatGrid>(f, grid) || foldTree<openvdb::DoubleGrid>(f, grid) ||
            foldTree<openvdb::Vec3fGrid>(f, grid) || foldTree<openvdb::Vec3dGrid>(f, grid) ||
            foldTree<openvdb::Int32Grid>(f, grid))) {
        Fold other;  // the other value types by their active values
        foldGrid(other, grid);
        f.i64(static_cast<int64>(other.value()));
      }
    } else if (const GEO_PrimVolume *volume = dynamic_cast<const GEO_PrimVolume *>(prim)) {
      // The voxels as a sampler meets them: each voxel's value at its centre.
      int res[3];
      volume->getRes(res[0], res[1], res[2]);
      UT_BoundingBox box;
      volume->getBBox(&box);
      f.i64(static_cast<int64>(gdp.primitiveIndex(*it)));
      for (int k = 0; k < 3; ++k) f.i64(res[k]);
      const float corners[6] = {box.xmin(), box.ymin(), box.zmin(), box.xmax(), box.ymax(), box.zmax()};
      f.bytes(corners, sizeof(corners));
      std::vector<UT_Vector3> centres;
      centres.reserve(static_cast<size_t>(res[0]) * res[1] * res[2]);
      for (int z = 0; z < res[2]; ++z)
        for (int y = 0; y < res[1]; ++y)
          for (int x = 0; x < res[0]; ++x)
            centres.emplace_back(corners[0] + (x + 0.5f) * (corners[3] - corners[0]) / res[0],
                                 corners[1] + (y + 0.5f) * (corners[4] - corners[1]) / res[1],
                                 corners[2] + (z + 0.5f) * (corners[5] - corners[2]) / res[2]);
      std::vector<float> values(centres.size());
      if (!centres.empty()) volume->getValues(values.data(), 1, centres.data(), static_cast<int>(centres.size()));
      foldArray(f, values.data(), values.size() * sizeof(float));
    }
  }
}

}  // namespace

namespace {

// The parts of an input-stage fingerprint, each folded on its own and then folded in as one
// word. With `memo`, a part is taken from the print of the same part made in this session
// under the same data ids and counts (the host moves a data id whenever what it covers
// changes), and `memo` is left holding the parts of this fingerprint.
class StageParts {
 public:
  explicit StageParts(std::vector<FingerprintPart> *memo) : myMemo(memo) {}
  ~StageParts() {
    if (myMemo) *myMemo = std::move(myUsed);
  }
  template <class Fold>
  void part(WordFold &f, std::vector<int64> key, Fold fold) {
    if (myMemo) {
      for (const FingerprintPart &p : *myMemo)
        if (p.key == key) {
          f.word(p.value);
          myUsed.push_back(p);
          return;
        }
    }
    WordFold w;
    fold(w);
    f.word(w.value());
    if (myMemo) myUsed.push_back(FingerprintPart{std::move(key), w.value()});
  }

 private:
  std::vector<FingerprintPart> *myMemo;
  std::vector<FingerprintPart> myUsed;
};

// The kinds of part, first in each part's key.
enum PartKind : int64 { kPointAttribute = 1, kPointGroup, kPrimitiveAttribute, kVertexLists, kVolumes, kTriangles };

int64 dataIdOf(const GA_Attribute *a) { return a ? a->getDataId() : -1; }
// A name in a part's key: a renamed attribute may keep its data id.
int64 nameKey(const std::string &name) { return static_cast<int64>(detail::fnv1a64(name.data(), name.size())); }

// A part's key: its kind, data id and name, then the counts and the data ids of the primitive
// list and the topology, which move whenever elements come or go: a detail cleared and built
// again keeps no part.
std::vector<int64> partKey(const GU_Detail &gdp, int64 kind, int64 id, int64 name) {
  return std::vector<int64>{kind,
                            id,
                            name,
                            gdp.getNumPoints(),
                            gdp.getNumVertices(),
                            gdp.getNumPrimitives(),
                            gdp.getPrimitiveList().getDataId(),
                            gdp.getTopology().getDataId()};
}

// The triangles' corners chunk by chunk of TriangleWalk: one value for each chunk's corners,
// folded in order. A walk without the mesh (foldTriangles) and the mesh an upload made with its
// chunks' starts (foldTriangleMesh) give the same part.
uint64 triangleChunkValue(const uint32_t *corners, size_t n) {
  WordFold chunk;
  chunk.bytes(corners, n * sizeof(uint32_t));
  return chunk.value();
}

void foldTriangles(WordFold &f, const GU_Detail &gdp) {
  const TriangleWalk walk(gdp);
  foldChunks(f, walk.chunks(), [&](size_t c) {
    thread_local std::vector<uint32_t> buffer;  // one per thread, kept from chunk to chunk
    TriangleCorners corners(buffer);
    SkippedPrimitives passed;
    walk.visit(c, passed, corners);
    return triangleChunkValue(corners.data(), corners.size());
  });
}

void foldTriangleMesh(WordFold &f, const std::vector<uint32_t> &tri_indices, const std::vector<size_t> &chunk_starts) {
  foldChunks(f, chunk_starts.size() - 1, [&](size_t c) {
    return triangleChunkValue(tri_indices.data() + chunk_starts[c], chunk_starts[c + 1] - chunk_starts[c]);
  });
}

}  // namespace

uint64 inputStageFingerprint(const GU_Detail &gdp, const InputReadSet &reads, std::vector<FingerprintPart> *memo) {
  StageParts parts(memo);
  WordFold f;
  const int64 numPoints = gdp.getNumPoints(), numPrims = gdp.getNumPrimitives();
  f.i64(numPoints);
  f.i64(numPrims);
  auto key = [&](int64 kind, int64 id, int64 name) { return partKey(gdp, kind, id, name); };
  const GA_IndexMap &points = gdp.getPointMap();
  auto pointAttribute = [&](const GA_Attribute *a) {
    parts.part(f, key(kPointAttribute, dataIdOf(a), a ? nameKey(a->getName().toStdString()) : 0),
               [&](WordFold &w) { foldAttribute(w, a, points, numPoints); });
  };
  pointAttribute(gdp.getP());
  for (const std::string &name : reads.pointAttribs) pointAttribute(gdp.findPointAttribute(name.c_str()));
  for (const std::string &name : reads.pointGroups) {
    const GA_PointGroup *group = gdp.findPointGroup(name.c_str());
    parts.part(f, key(kPointGroup, group ? group->getDataId() : -1, nameKey(name)),
               [&](WordFold &w) { foldPointGroup(w, gdp, name); });
  }
  const GA_IndexMap &prims = gdp.getPrimitiveMap();
  auto primitiveAttribute = [&](const GA_Attribute *a) {
    parts.part(f, key(kPrimitiveAttribute, dataIdOf(a), a ? nameKey(a->getName().toStdString()) : 0),
               [&](WordFold &w) { foldAttribute(w, a, prims, numPrims); });
  };
  if (reads.allPrimitiveAttribs) {
    for (const GA_Attribute *a : publicAttributesByName(gdp.primitiveAttribs())) primitiveAttribute(a);
  } else {
    for (const std::string &name : reads.primitiveAttribs) primitiveAttribute(gdp.findPrimitiveAttribute(name.c_str()));
  }
  if (reads.vertexLists) parts.part(f, key(kVertexLists, 0, 0), [&](WordFold &w) { foldVertexLists(w, gdp); });
  if (reads.triangles)
    parts.part(f, key(kTriangles, 0, 0), [&](WordFold &w) { foldTriangles(w, gdp); });
  // A volume primitive's place follows its point.
  if (reads.volumes)
    parts.part(f, key(kVolumes, dataIdOf(gdp.getP()), 0), [&](WordFold &w) { foldVolumes(w, gdp); });
  return f.value();
}

uint64 inputStageFingerprint(const GU_Detail &gdp, const InputReadSet &reads) {
  return inputStageFingerprint(gdp, reads, nullptr);
}

// What the host changes when content changes: counts, the data ids of the primitive list, of
// the topology, of every attribute, of the guide group and of the point groups read.
template <class Compute>
uint64 GeometryFingerprintCache::cached(const GU_Detail *gdp, const std::vector<std::string> &groups,
                                        Compute compute) {
  const GA_PointGroup *guides = gdp->findPointGroup("ondrix_guides");
  std::vector<int64> ids = {gdp->getNumPoints(),
                            gdp->getNumVertices(),
                            gdp->getNumPrimitives(),
                            gdp->getPrimitiveList().getDataId(),
                            gdp->getTopology().getDataId(),
                            guides ? guides->getDataId() : -1};
  for (const std::string &name : groups) {
    const GA_PointGroup *group = gdp->findPointGroup(name.c_str());
    ids.push_back(group ? group->getDataId() : -1);
  }
  for (const GA_AttributeDict *dict : {&gdp->pointAttribs(), &gdp->vertexAttribs(), &gdp->primitiveAttribs(),
                                       &gdp->attribs()}) {
    ids.push_back(-1);
    dict->forEachAttribute([&](GA_Attribute *a) { ids.push_back(a->getDataId()); });
  }
  if (!myValid || ids != myIds) {
    myValid = false;
    myValue = compute();
    myIds = std::move(ids);
    myValid = true;
  }
  return myValue;
}

const InputReadSet &colliderInputReads() {
  static const InputReadSet reads = [] {
    InputReadSet r;
    r.pointAttribs = {"v"};
    r.primitiveAttribs = {"name"};
    r.volumes = true;
    return r;
  }();
  return reads;
}

uint64 GeometryFingerprintCache::fingerprint(const GU_Detail *gdp) {
  if (!gdp) return 0;
  if (myStage) myValid = false;
  myStage = false;
  return cached(gdp, {}, [&] { return geometryContentFingerprint(*gdp); });
}

uint64 GeometryFingerprintCache::fingerprint(const GU_Detail *gdp, const InputReadSet &reads) {
  if (!gdp) return 0;
  if (!myStage || !(reads == myReads)) myValid = false;
  myStage = true;
  myReads = reads;
  return cached(gdp, reads.pointGroups, [&] { return inputStageFingerprint(*gdp, reads, &myParts); });
}

bool GeometryFingerprintCache::extractTriangleMesh(const GU_Detail *gdp, bool want_velocity,
                                                   std::vector<float> &pos_xyz, std::vector<float> &vel_xyz,
                                                   std::vector<uint32_t> &tri_indices, bool &has_velocity,
                                                   SkippedPrimitives *skipped, double &ms) {
  std::vector<size_t> chunkStarts;
  const bool made = extractTriangleMeshFromGdp(gdp, want_velocity, pos_xyz, vel_xyz, tri_indices, has_velocity,
                                               skipped, &chunkStarts);
  // A detail without points or primitives is not walked: its print takes no time to make.
  if (!gdp || chunkStarts.empty()) return made;
  const auto start = std::chrono::steady_clock::now();
  // The part exactly as a print folds it (see inputStageFingerprint), in place of any earlier one.
  WordFold w;
  foldTriangleMesh(w, tri_indices, chunkStarts);
  std::vector<int64> key = partKey(*gdp, kTriangles, 0, 0);
  myParts.erase(std::remove_if(myParts.begin(), myParts.end(),
                               [](const FingerprintPart &p) { return !p.key.empty() && p.key[0] == kTriangles; }),
                myParts.end());
  myParts.push_back(FingerprintPart{std::move(key), w.value()});
  ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return made;
}

}  // namespace Maelo_Ondrix
