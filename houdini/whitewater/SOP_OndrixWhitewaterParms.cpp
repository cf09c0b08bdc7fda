// The whitewater node's parameter templates: the three entries above the tabs, then the
// seven folders of ww_tabs (Main with the collapsible external-input folder, Emission,
// Lookdev, Air Advect, Collider, Visualization, Output), then the terminator. Every object
// the array points to is a function-local static or one of the shared parameter objects,
// built once on first call.
#include <PRM/PRM_Include.h>

#include "common/OndrixParmBlocks.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

// Builds the whole parameter list as one flat array, in which a folder owns entries only by
// position and count. Adding, removing or moving an entry means correcting the count of its folder
// too. Tokens used here are looked up by name in updateParmsFlags and externalInputSettingsApply,
// so a renamed token has to change there as well.
PRM_Template *SOP_OndrixWhitewater::buildTemplates() {
  // Keeps the next parameter on the same row; here it puts the reset button beside the enable
  // toggle.
  static const PRM_Type joined = PRM_TYPE_JOIN_NEXT;
  // An invisible entry still takes a place in its tab, so the tab counts include it.
  static const PRM_Type hidden = PRM_TYPE_INVISIBLE;
  // Templates hold only a pointer to their default, so one object serves several parameters:
  // changing this one changes enable, both inherit toggles and the full-res toggle together.
  static PRM_Default on(1);
  static PRM_Default off(0);
  // For a menu this default selects the first item, so reordering a menu's items also changes what
  // a new node starts with.
  static PRM_Default zero(0);
  static PRM_Default one(1);

  // Above the tabs.
  static PRM_Name enableName("enable", "Enable");
  // This token is absent from the enabling rules, so the button stays usable while enable is off.
  static PRM_Name resetName("reset_ww", "Reset Whitewater");
  static PRM_Name tabsName("ww_tabs", "Whitewater Tabs");
  // Each number says how many of the following entries the tab takes, and the text is its label. A
  // count that is too small pushes the tab's last entries into the next tab and shifts all later
  // ones. Main takes 9 although 14 templates follow for it, because the collapsible folder counts
  // as one and claims its own 5.
  static PRM_Default tabs[] = {
      PRM_Default(9, "Main"),       PRM_Default(19, "Emission"),     PRM_Default(9, "Lookdev"),
      PRM_Default(8, "Air Advect"), PRM_Default(5, "Collider"),      PRM_Default(8, "Visualization"),
      PRM_Default(16, "Output"),
  };

  // Main.
  WhitewaterEntries &ww = whitewaterEntries();
  // Held by reference, like ww above: the templates keep the addresses of these members, and a
  // local copy would leave them dangling after the return.
  SourceReaderEntries &source = sourceReaderEntries();
  // The item's position is the value evalInt returns: externalInputSettingsApply tests 3 and 4,
  // and updateParmsFlags tests 0 and 2 for the file path. New items belong at the end, before the
  // null name that terminates the list.
  static PRM_Name sourceModeItems[] = {
      PRM_Name("auto", "Auto (Live -> .oxc -> Houdini VDB -> Generic Points)"),
      PRM_Name("live", "Zero-Copy Live VRAM"),
      PRM_Name("oxc", "Read .oxc File"),
      PRM_Name("host_points", "Generic Houdini FLIP Points"),
      PRM_Name("vdb_fields", "Houdini VDB Fields (surface + vel)"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList sourceModeMenu(PRM_CHOICELIST_SINGLE, sourceModeItems);
  static PRM_Name inheritBoundsName("inherit_flip_bounds", "Inherit FLIP Boundaries");
  static PRM_Name boundaryModeName("boundary_mode", "Boundary Mode");
  // These positions are not the core's OndrixWWBoundaryMode values: Collide is 0 here but 3 there,
  // Open is 1 against 0, and Kill is 2 against 4.
  static PRM_Name boundaryModeItems[] = {
      PRM_Name("collide", "Collide"),
      PRM_Name("open", "Open"),
      PRM_Name("kill", "Kill"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList boundaryModeMenu(PRM_CHOICELIST_SINGLE, boundaryModeItems);
  static PRM_Name inheritTimeScaleName("inherit_solver_time_scale", "Inherit Solver Time Scale");
  static PRM_Name extFolderName("ext_input_folder", "External Input Settings");
  // The 5 covers domain mode, centre, size, voxel size and substeps; the status text after them
  // belongs to Main again.
  static PRM_Default extFolder(5, "External Input Settings");
  static PRM_Name domainModeName("ext_domain_mode", "Domain Mode");
  // Position 1, the custom box, is what makes updateParmsFlags enable the centre and size.
  static PRM_Name domainModeItems[] = {
      PRM_Name("auto_lock", "Auto-Lock Frame 1"),
      PRM_Name("custom", "Custom Box"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList domainModeMenu(PRM_CHOICELIST_SINGLE, domainModeItems);
  static PRM_Name domainCenterName("ext_domain_center", "Domain Center");
  // With the default size of 4, 2, 4 around this centre, the box spans -2 to 2 in x and z and -0.5
  // to 1.5 in y.
  static PRM_Default domainCenterDefault[] = {PRM_Default(0), PRM_Default(0.5), PRM_Default(0)};
  static PRM_Name domainSizeName("ext_domain_size", "Domain Size");
  static PRM_Default domainSizeDefault[] = {PRM_Default(4), PRM_Default(2), PRM_Default(4)};
  // Restricted at both ends, so the interface accepts no zero or negative size.
  static PRM_Range domainSizeRange(PRM_RANGE_RESTRICTED, 0.05, PRM_RANGE_RESTRICTED, 500);
  static PRM_Name pointDxName("point_dx", "Voxel Size (dx)");
  static PRM_Name substepsName("ww_substeps", "WW Substeps");
  static PRM_Default substepsDefault(2);
  // The same 1 to 4 substeps that the core's external point and field steps take.
  static PRM_Range substepsRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_RESTRICTED, 4);
  // For a string parameter the text argument is the default and the number is unused; it shows
  // until a cook writes a status.
  static PRM_Default infoDefault(0, "GPU: Initializing Ondrix Whitewater...");

  // Emission.
  static PRM_Name emitSepName("ww_emit_sep", "Whitewater 2.0+ Emission & Wedging");
  // Equals the range to which the core clamps emission_scale, so no value allowed here is cut
  // later; the state scales and the particle limit below match their core ranges likewise.
  static PRM_Range emissionScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 200);
  static PRM_Range stateScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 50);
  static PRM_Range maxParticlesRange(PRM_RANGE_RESTRICTED, 1024, PRM_RANGE_RESTRICTED, 20000000);
  // Only the lower end is enforced: 1000 just limits the slider, and a larger seed can be typed.
  // The default 0 means no user seed to the core.
  static PRM_Range seedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 1000);

  // Lookdev.
  static PRM_Name physSepName("ww_phys_sep", "Foam Webbing, Erosion & Spray Lookdev");
  // This name and the next two are handed to whitewaterLookTemplates, and are static because
  // templates point to their names.
  static PRM_Name cellularName("ww_cellular_strength", "Cellular Webbing Strength");
  static PRM_Name erosionName("ww_erosion_rate", "Erosion Rate");
  static PRM_Name mistDragName("ww_mist_drag", "Mist Air Drag");

  // Visualization.
  static WhitewaterColourConditions colours = whitewaterColourConditions("{ enable == 0 }");

  // Output.
  static PRM_Name fullResName("full_res_render", "100% Full-Res Render");
  // Also the default of the hidden ww_cache_dir, as the prefix below is of ww_cache_prefix, so an
  // edit reaches both.
  static PRM_Default cacheDirDefault(0, "$HIP/cache/ondrix_ww");
  static PRM_Default cachePrefixDefault(0, "ondrix_ww");
  // Entries kept with the node's parameters but never shown.
  static PRM_Name wwCacheModeName("ww_cache_mode", "WW Cache Mode");
  // Same order as OndrixCacheMode, from off at 0 to auto at 3.
  static PRM_Name wwCacheModeItems[] = {
      PRM_Name("off", "Off"),
      PRM_Name("write", "Write (Async .oxc)"),
      PRM_Name("read", "Read (.oxc)"),
      PRM_Name("auto", "Auto"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList wwCacheModeMenu(PRM_CHOICELIST_SINGLE, wwCacheModeItems);
  static PRM_Name wwCacheDirName("ww_cache_dir", "WW Cache Directory");
  static PRM_Name wwCachePrefixName("ww_cache_prefix", "WW File Prefix");
  static PRM_Name wwCacheFlushName("ww_cache_flush", "Flush WW Cache");
  // Shares its label with the collapsible folder but needs its own token, since tokens must be
  // unique on a node.
  static PRM_Name extInputSepName("ext_input_sep", "External Input Settings");
  static PRM_Name outSepName("ww_out_sep", "Output & Collider (Input 1)");

  // The pieces are joined in exactly tab order. Where a helper supplies entries, its number must
  // fill the tab's count: Emission lists 8 here, so its two helpers must add 11 to reach 19.
  static std::vector<PRM_Template> templates = joinTemplates({
      {
          PRM_Template(PRM_TOGGLE | joined, 1, &enableName, &on),
          PRM_Template(PRM_CALLBACK, 1, &resetName, nullptr, nullptr, nullptr,
                       &SOP_OndrixWhitewater::onResetWhitewater),
          PRM_Template(PRM_SWITCHER, 7, &tabsName, tabs),

          // Main (9, the eighth the collapsible folder with its own 5 entries).
          PRM_Template(PRM_ORD, 1, &source.sourceModeName, &zero, &sourceModeMenu),
          PRM_Template(PRM_FILE_E, 1, &source.oxcFileName, &source.oxcFileDefault),
          PRM_Template(PRM_TOGGLE, 1, &inheritBoundsName, &on),
          PRM_Template(PRM_ORD, 1, &boundaryModeName, &zero, &boundaryModeMenu),
          PRM_Template(PRM_INT_J, 1, &ww.startFrameName, &one),
          PRM_Template(PRM_FLT_J, 1, &ww.timeScaleName, &one, nullptr, &ww.timeScaleRange),
          PRM_Template(PRM_TOGGLE, 1, &inheritTimeScaleName, &on),
          PRM_Template(PRM_SWITCHER, 1, &extFolderName, &extFolder, nullptr, nullptr, nullptr,
                       &PRM_SpareData::groupTypeCollapsible),
          PRM_Template(PRM_ORD, 1, &domainModeName, &zero, &domainModeMenu),
          PRM_Template(PRM_XYZ_J, 3, &domainCenterName, domainCenterDefault),
          PRM_Template(PRM_XYZ_J, 3, &domainSizeName, domainSizeDefault, nullptr, &domainSizeRange),
          PRM_Template(PRM_FLT_J, 1, &pointDxName, &source.pointDxDefault, nullptr, &source.pointDxRange),
          PRM_Template(PRM_INT_J, 1, &substepsName, &substepsDefault, nullptr, &substepsRange),
          // The cook writes the status text: setting it must not make the node cook again.
          PRM_Template(PRM_STRING | PRM_TYPE_NOCOOK, 1, &source.infoName, &infoDefault, nullptr, nullptr, nullptr,
                       &source.infoSpare),

          // Emission (19).
          PRM_Template(PRM_HEADING, 1, &emitSepName),
      },
      whitewaterStateToggleTemplates(),
      {
          PRM_Template(PRM_FLT_J, 1, &ww.emissionScaleName, &one, nullptr, &emissionScaleRange),
          PRM_Template(PRM_FLT_J, 1, &ww.bubblesScaleName, &one, nullptr, &stateScaleRange),
          PRM_Template(PRM_FLT_J, 1, &ww.foamScaleName, &one, nullptr, &stateScaleRange),
          PRM_Template(PRM_FLT_J, 1, &ww.sprayScaleName, &one, nullptr, &stateScaleRange),
          PRM_Template(PRM_INT_J, 1, &ww.maxParticlesName, &ww.maxParticlesDefault, nullptr, &maxParticlesRange),
          PRM_Template(PRM_INT_J, 1, &ww.seedName, &zero, nullptr, &seedRange),
      },
      whitewaterEmissionControlTemplates(),
      {
          PRM_Template(PRM_TOGGLE, 1, &ww.visualizeEmissionName, &off),

          // Lookdev (9).
          PRM_Template(PRM_HEADING, 1, &physSepName),
      },
      whitewaterLookTemplates(&cellularName, &erosionName, &mistDragName),
      // Air Advect (8).
      airAdvectTemplates(),
      {PRM_Template(PRM_INT_J | hidden, 1, &ww.airFolderName, &zero)},
      // Collider (5).
      colliderTemplates(),
      {
          // Visualization (8).
          PRM_Template(PRM_FLT_J, 1, &ww.vpWwName, &ww.vpWwDefault, nullptr, &ww.percentRange),
          PRM_Template(PRM_ORD, 1, &ww.colorModeName, &zero, &ww.colorModeMenu),
      },
      whitewaterColourTemplates(colours),
      {
          // Output (16).
          PRM_Template(PRM_TOGGLE, 1, &fullResName, &on),
      },
      cacheSettingsTemplates(&cacheDirDefault, &cachePrefixDefault),
      cacheButtonTemplates(&SOP_OndrixWhitewater::onCacheToDisk, &SOP_OndrixWhitewater::onClearCache),
      {
          PRM_Template(PRM_ORD | hidden, 1, &ww.boundaryModeName, &zero, &ww.boundaryModeMenu),
          PRM_Template(PRM_ORD | hidden, 1, &wwCacheModeName, &zero, &wwCacheModeMenu),
          PRM_Template(PRM_DIRECTORY_E | hidden, 1, &wwCacheDirName, &cacheDirDefault),
          PRM_Template(PRM_STRING | hidden, 1, &wwCachePrefixName, &cachePrefixDefault),
          PRM_Template(PRM_CALLBACK | hidden, 1, &wwCacheFlushName, nullptr, nullptr, nullptr,
                       &SOP_OndrixWhitewater::onFlushWwCache),
          PRM_Template(PRM_HEADING | hidden, 1, &extInputSepName),
          PRM_Template(PRM_HEADING | hidden, 1, &outSepName),
      },
  });
  // The pointer stays valid because the static vector is never modified after its first
  // construction; later calls return the same array.
  return templates.data();
}

}  // namespace Maelo_Ondrix
