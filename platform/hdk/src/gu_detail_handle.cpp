// GU_DetailHandle: the detail and its preserve requests, shared by its handles.
#include <GU/GU_DetailHandle.h>

#include <GU/GU_Detail.h>

namespace hdk_detail {
struct DetailRef {
  GU_Detail *detail = nullptr;
  bool owned = true;
  int preserve = 0;
  ~DetailRef() {
    if (owned) delete detail;
  }
};
}  // namespace hdk_detail

GU_DetailHandle::GU_DetailHandle() = default;
GU_DetailHandle::GU_DetailHandle(const GU_DetailHandle &handle) = default;
GU_DetailHandle::GU_DetailHandle(GU_DetailHandle &&handle) = default;
GU_DetailHandle::~GU_DetailHandle() = default;
GU_DetailHandle &GU_DetailHandle::operator=(const GU_DetailHandle &handle) = default;
GU_DetailHandle &GU_DetailHandle::operator=(GU_DetailHandle &&handle) = default;

void GU_DetailHandle::clear() { myRef.reset(); }
GU_Detail *GU_DetailHandle::gdpNC() { return myRef ? myRef->detail : nullptr; }
const GU_Detail *GU_DetailHandle::gdp() const { return myRef ? myRef->detail : nullptr; }

void GU_DetailHandle::allocateAndSet(GU_Detail *gdp, bool own) {
  auto ref = std::make_shared<hdk_detail::DetailRef>();
  ref->detail = gdp;
  ref->owned = own;
  myRef = std::move(ref);
}

bool GU_DetailHandle::isNull() const { return !myRef || myRef->detail == nullptr; }
int GU_DetailHandle::getRefCount() const { return myRef ? static_cast<int>(myRef.use_count()) : 0; }

void GU_DetailHandle::addPreserveRequest() {
  if (myRef) ++myRef->preserve;
}
void GU_DetailHandle::removePreserveRequest() {
  if (myRef && myRef->preserve > 0) --myRef->preserve;
}
int GU_DetailHandle::getPreserveRequest() const { return myRef ? myRef->preserve : 0; }
