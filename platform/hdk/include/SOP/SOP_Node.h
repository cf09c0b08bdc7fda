// SOP_Node: the base of surface operators: a cook that fills the output detail gdp from
// the node's parameters and its inputs' details.
#pragma once

#include <GU/GU_Detail.h>
#include <GU/GU_DetailHandle.h>
#include <OP/OP_Network.h>
#include <SOP/SOP_Error.h>
#include <SOP/SOP_NodeFlags.h>

class OP_OperatorTable;

// The registration entry point a plug-in library defines; the host calls it with its
// surface operator table.
extern "C" {
__attribute__((visibility("default"))) extern void newSopOperator(OP_OperatorTable *table);
}

class SOP_Node : public OP_Network {
 public:
  ~SOP_Node() override;

  // The node's output detail as of its last cook.
  const GU_Detail *getCookedGeo(OP_Context &context, int forced = 0);

  // Entries of the node's error list, under the surface operators' error type.
  void addError(int code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_ABORT); }
  void addMessage(SOP_ErrorCodes code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_MESSAGE); }
  void addWarning(SOP_ErrorCodes code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_WARNING); }

 protected:
  SOP_Node(OP_Network *parent, const char *name, OP_Operator *entry);

  // A cook starts with the node's last output. When the host replaced the detail between
  // cooks (as when another node instanced it, or a handle to it carries a preserve request),
  // the new detail is empty if this answers true (by default), else a copy of the old one; a
  // node that relies on its last output answers false.
  virtual bool shouldResetGeoToEmpty() const { return true; }

  virtual OP_ERROR cookMySop(OP_Context &context) = 0;
  OP_ERROR cookMe(OP_Context &context) override;

  // The detail of input index as cooked when it was locked (OP_AutoLockInputs); null when
  // the input is not connected or its cook failed. Reading an input that is not locked is
  // the node's error.
  const GU_Detail *inputGeo(OP_InputIdx index, OP_Context &context);
  const GU_Detail *inputGeo(OP_InputIdx index) const;
  // A handle to that detail (empty where inputGeo gives null): it keeps the detail alive, and
  // with a preserve request unchanged, after the input cooks again.
  GU_DetailHandle inputGeoHandle(OP_InputIdx index) const;
  // Copies locked input index into gdp.
  OP_ERROR duplicateSource(OP_InputIdx index, OP_Context &context, GU_Detail *gdp, bool clean = true);

  GU_Detail *gdp;
  SOP_NodeFlags mySopFlags;

 private:
  friend struct hdk_detail::NodeAccess;

  GU_DetailHandle myGdpHandle;
  bool myOutputInstanced = false;  // another node instanced the output: the next cook gets a new detail
};
