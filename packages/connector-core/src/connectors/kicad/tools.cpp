// The tool table the service's model sees. The descriptions are part of the
// interface with the model and stay word for word.
#include "connectors/kicad/connector.hpp"

namespace drevon_connector_core::connectors::kicad {

using nlohmann::json;

namespace {

// One entry of a tool's JSON schema. With no description the key is left out, not set to null, so
// property("string") gives just {"type":"string"}.
json property(const char* type, const char* description = nullptr) {
    json value{{"type", type}};
    if (description != nullptr) value["description"] = description;
    return value;
}

// Takes the property by value and returns it with its permitted values, so calls can be nested
// around property(). The choices keep their order: with "2d" and "3d" a string property gains
// "enum":["2d","3d"].
json with_enum(json value, std::initializer_list<const char*> choices) {
    value["enum"] = json::array();
    for (const char* choice : choices) value["enum"].push_back(choice);
    return value;
}

// Each array element is one line of the final text. Adjacent literals without a comma between them
// are glued together by the compiler, so a comma marks the end of a line and a dropped one
// silently merges two lines. The 35 seconds and the one-call-at-a-time rule are only told to the
// model here; nothing in this table enforces them.
const char* const EXECUTE_DESCRIPTION[] = {
    "Run Python inside KiCad 10's own Python on the user's computer. Globals: `pcbnew` (KiCad's board API: LoadBoard, "
    "FOOTPRINT, PCB_TRACK, PCB_VIA, ZONE, FromMM/ToMM), `skip` (kicad-skip: read and edit .kicad_sch files), `kipy` "
    "(KiCad's live API), `Path`, `json`, and helpers:",
    "- `cli(*args)` runs kicad-cli (exports, ERC/DRC, netlists) and returns its output.",
    "- Schematics (KiCad 10 has no live schematic API, so these edit the file): `open_schematic(path)`, "
    "`add_symbol(sch, lib_id, reference, value, at=(x, y), rotation=0, footprint=None, unit=1)` (returns the new "
    "pins), `symbol_pins(sch, reference, unit=None)`, `add_wire(sch, *points)`, `add_label(sch, text, at, "
    "rotation=0, kind='label')`, `label_pin(sch, reference, pin, net, unit=None)`, `add_no_connect(sch, at)`, "
    "`add_junction(sch, at)`, `save_schematic(sch)` (writes, then KiCad re-saves and validates the file).",
    "- Boards: `load_footprint(lib_id)`, `update_board_from_schematic(board_path, schematic_path)` (KiCad's Update "
    "PCB from Schematic). Edit saved boards with pcbnew (LoadBoard, then board.Save(path)); remove items with "
    "board.Delete, never board.Remove.",
    "- The running KiCad (needs Preferences > Plugins > Enable KiCad API; PCB editor only): `kicad()`, "
    "`live_board()` (kipy Board: edit with update_items/create_items/remove_items, each its own undo step; "
    "begin_commit is refused while the schematic editor is open because it crashes KiCad 10.0.6), "
    "`save_live_board()`, `reload_live_board()` (after editing the board file), `open_documents()`.",
    "Schematic coordinates are mm on a 1.27 mm grid; pcbnew uses nanometres (pcbnew.FromMM/ToMM). Each call starts "
    "with fresh variables; printed output and the final expression's value come back, and errors come back with the "
    "line that failed. Load the `kicad-cad` skill before editing.",
    "",
    "SLOW WORK: if the call is still running after 35s this returns a job id instead of a result. It has NOT "
    "failed: collect it with `execute_status`, and NEVER run it again, or the same change applies twice. One call "
    "runs at a time; others report busy and do not run.",
};

// The eight query types listed here are repeated as the enum of `queryType` in tools(), so adding
// or renaming one means changing both places. The doubled backslashes are C++ escapes: the model
// reads `pcbnew\.FOOTPRINT\.Set`, with single ones.
const char* const READ_DESCRIPTION[] = {
    "Read-only, structured questions about the user's KiCad work. Prefer this over writing an `execute` snippet to "
    "look around. Lengths are mm.",
    "queryType:",
    "- document: KiCad's version, whether its API is on, and the projects, schematics and boards open in KiCad (full "
    "paths; a file name that matches more than one open project is listed under `unresolved` with its candidates, "
    "so ask the user which).",
    "- schematic: a .kicad_sch file's symbols (reference, value, footprint, libId, position, rotation, unit, DNP), "
    "labels, sheets and wire count. Needs `path`.",
    "- pins: one symbol's pins with number, name, electrical type, unit, the exact point a wire must end on, and the "
    "direction a wire should leave in. Needs `path` and `reference`; `unit` picks one unit of a multi-unit part "
    "(default: every placed unit).",
    "- board: footprints (reference, value, footprint, position, rotation, layer, locked), outline, layer count, "
    "nets, tracks, vias, zones and design rules. With `path`, reads that saved .kicad_pcb; without, the board open "
    "in KiCad, including unsaved changes.",
    "- selection: what the user has selected in KiCad's PCB editor.",
    "- checks: run the schematic check (ERC) on a .kicad_sch or the design-rule check (DRC, with schematic parity) "
    "on a .kicad_pcb and list each violation with its severity and location. Needs `path`.",
    "- libraries: search installed symbol (`kind` symbol, default) or footprint (`kind` footprint) libraries by "
    "regex over `Library:Name`, description and keywords. Pass the project's file as `path` to include its own "
    "libraries.",
    "- apiDocumentation: search pcbnew, kipy, kicad-skip and the helper functions by regex over names (e.g. "
    "`pcbnew\\.FOOTPRINT\\.Set`, `add_symbol`) and get exact signatures. Use it before guessing a signature: pcbnew "
    "changed between KiCad 9 and 10.",
    "Long lists page with `limit` (default 100) and `offset`; follow `nextOffset`. Slow queries (checks on a big "
    "board) answer with a job id like `execute`.",
};

// A single paragraph, so it is one string and does not go through joined(). The values named for
// `side` and the defaults for `page` and `side` also appear in the property table below and have
// to agree with it. The default layers are named only here.
const char* const SCREENSHOT_DESCRIPTION =
    "See a schematic sheet or a board as an image. Renders the file as saved on disk, so save first "
    "(`save_schematic`, or `save_live_board()` for a board edited live). Schematics render one page (`page`, default "
    "1, the root sheet). Boards render in 2D (`layers`, default F.Cu, B.Cu, F.Silkscreen, Edge.Cuts) or in 3D "
    "(`view` 3d, `side` top/bottom/left/right/front/back, `rotate` like '-45,0,45' for isometric). Pictures show "
    "layout, not correctness: confirm connectivity with `read` checks.";

// Says that `jobId` may be omitted, which holds only as long as the schema for this tool lists no
// required property.
const char* const STATUS_DESCRIPTION =
    "Collect the result of a job id returned by `execute`, `read` or `screenshot`, waiting up to 35s. Returns the "
    "result once it lands, or the same job id with the elapsed time if it is still running: keep calling until you "
    "get a result. Omit `jobId` for the current or latest job.";

// Takes the array by reference so that its length N is deduced from the type; a plain pointer
// would not match, and no count can fall out of step when lines are added to a description.
template <std::size_t N>
std::string joined(const char* const (&parts)[N]) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        // The separator goes before each part but the first, so three parts give two line feeds
        // and the text does not end in one.
        if (i > 0) text += '\n';
        text += parts[i];
    }
    return text;
}

// Wraps the properties as an object schema. At most one property can be required, which is all
// these tools need; with none, the "required" key is absent. json::array keeps a single name a
// list, so "code" becomes ["code"] and not a bare string.
json schema(json properties, const char* required = nullptr) {
    json value{{"properties", std::move(properties)}, {"type", "object"}};
    if (required != nullptr) value["required"] = json::array({required});
    return value;
}

}  // namespace

// Builds a fresh list on each call. The names "execute", "read" and "screenshot" are also the
// operations that attempt() accepts, so renaming one here alone would break that match;
// "execute_status" is not a runner operation.
std::vector<ToolDescriptor> tools() {
    std::vector<ToolDescriptor> list;
    // The double braces matter: an outer list holding one name-value pair becomes an object, while
    // a single pair of braces would make a two-element array.
    list.push_back({"execute", joined(EXECUTE_DESCRIPTION),
                    schema({{"code", property("string", "Python source to run.")}}, "code")});

    // The JSON library makes this an object because each entry is a pair that starts with a
    // string; one entry of another shape would turn the whole value into an array. Keys are stored
    // sorted, so the order written here is not the order sent. The schema gives `limit` only the
    // type integer: the range 1-500 stands in the description alone, and so does the rule that
    // `reference` belongs to pins.
    json read_properties{
        {"queryType", with_enum(property("string"), {"document", "schematic", "pins", "board", "selection", "checks",
                                                     "libraries", "apiDocumentation"})},
        {"path", property("string", "Absolute path of the .kicad_sch or .kicad_pcb file the query is about.")},
        {"reference", property("string", "pins only: the symbol's reference, e.g. U1.")},
        {"unit", property("integer", "pins only: one unit of a multi-unit part, e.g. 2 for U1B.")},
        {"search", property("string", "libraries and apiDocumentation: case-insensitive regex.")},
        {"kind", with_enum(property("string", "libraries only. Default symbol."), {"symbol", "footprint"})},
        {"limit", property("integer", "Page size for list queries, 1-500. Default 100.")},
        {"offset", property("integer", "Start of the page for list queries (from `nextOffset`).")},
    };
    list.push_back({"read", joined(READ_DESCRIPTION), schema(std::move(read_properties), "queryType")});

    // Built apart from the other properties because an array also needs "items" to give the type
    // of its elements, which property() does not add.
    json layers = property("array", "2D boards: layers to draw, e.g. [\"F.Cu\", \"Edge.Cuts\"].");
    layers["items"] = json{{"type", "string"}};
    // Only `path` is required. The split between schematic, 2D and 3D options is told in the
    // descriptions and not in the schema, so a call that mixes them, such as `page` together with
    // `rotate`, still fits it.
    json screenshot_properties{
        {"path", property("string", "Absolute path of the .kicad_sch or .kicad_pcb file.")},
        {"page", property("integer", "Schematics: the page to render. Default 1.")},
        {"view", with_enum(property("string", "Boards only. Default 2d."), {"2d", "3d"})},
        {"layers", std::move(layers)},
        {"side", with_enum(property("string", "3D boards: the side to look from. Default top."),
                           {"top", "bottom", "left", "right", "front", "back"})},
        {"rotate", property("string", "3D boards: rotation in degrees as 'X,Y,Z'.")},
    };
    list.push_back({"screenshot", SCREENSHOT_DESCRIPTION, schema(std::move(screenshot_properties), "path")});

    // No required name is passed, so a call with an empty argument object fits the schema and asks
    // for the current or latest job.
    list.push_back({"execute_status", STATUS_DESCRIPTION,
                    schema({{"jobId", property("string", "The job id to collect. Omit for the current or latest job.")}})});
    return list;
}

}  // namespace drevon_connector_core::connectors::kicad
