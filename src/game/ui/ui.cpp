// The game's frames, read at the byte offsets the layout checks confirm, the
// search for the nameplates' container and the path that remembers it.
#include "game/ui/ui.h"

#include "base/clock.h"
#include "game/bridge/bridge.h"
#include "game/bridge/once_per_load.h"
#include "game/integration.h"
#include "game/signatures/tables.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// A frame.
constexpr uint64_t frame_left = 0x30; // then top, right, bottom: 32-bit floats
constexpr uint64_t frame_relation_node = 0x60;
constexpr uint64_t frame_handlers = 0x220; // entries of handler, object, 8 more bytes
constexpr uint64_t handler_entry_size = 24;
constexpr uint64_t frame_handler_count = 0x268;
constexpr uint64_t frame_id_field = 0x270;
constexpr uint64_t frame_flags_field = 0x29C;
constexpr uint32_t handlers_examined = 3;
// A relation node.
constexpr uint64_t node_parent = 0x00;
constexpr uint64_t node_code = 0x08;
constexpr uint64_t node_sibling_link = 0x30; // where the link lies in each child's node
constexpr uint64_t node_first_child = 0x40;
// A nameplate floater object and its agent record.
constexpr uint64_t floater_frame_id = 0x10;
constexpr uint64_t floater_agent = 0xA0;
constexpr uint64_t agent_record_id = 0x0C;
// A counted graphics object.
constexpr uint64_t counted_references = 0x08;
constexpr size_t counted_destroy_entry = 1;
// Frame codes under the container.
constexpr uint32_t floater_code_first = 200002;
constexpr uint32_t name_control_code = 4;
constexpr uint32_t name_text_code = 4;
// Bounds of the search and of the path.
constexpr size_t search_frames = 200'000;
constexpr size_t children_per_frame = 4096;
constexpr size_t path_levels = 64;
constexpr int64_t search_interval_ns = 1'000'000'000;

GameFrame* frame_of(const uint8_t* node) {
    return reinterpret_cast<GameFrame*>(const_cast<uint8_t*>(node - frame_relation_node));
}

// A child list or sibling chain ends at null or at a pointer with bit 0 set.
bool ends_chain(const uint8_t* node) {
    return node == nullptr || (reinterpret_cast<uintptr_t>(node) & 1) != 0;
}

// Calls visit(child node) for each child of the node, at most 4096; visit
// returns false to stop.
template <class Visit>
void for_each_child(const uint8_t* node, Visit visit) {
    const auto link = static_cast<int64_t>(field<int32_t>(node, node_sibling_link));
    const auto* child = field<const uint8_t*>(node, node_first_child);
    for (size_t n = 0; n < children_per_frame && !ends_chain(child); ++n) {
        if (!visit(child)) return;
        child = field<const uint8_t*>(child, static_cast<uint64_t>(link + 8));
    }
}

// The object of the frame's first handler entry (of at most 3) that carries
// the floater handler and an object; null when there is none.
const uint8_t* floater_object(const UiFunctions& functions, const GameFrame* frame) {
    const uint32_t count = std::min(field<uint32_t>(frame, frame_handler_count), handlers_examined);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = frame_handlers + handler_entry_size * i;
        const auto handler = field<uintptr_t>(frame, entry);
        const auto* object = field<const uint8_t*>(frame, entry + 8);
        if (handler == functions.floater_handler && object != nullptr) return object;
    }
    return nullptr;
}

// The game keeps the root frame's relation node in its code-table variable.
struct CodeTable {
    uintptr_t variable = 0;
};

} // namespace

// Resolved at the first search for the nameplates in the load (game thread).
struct GameUi {
    OncePerLoad<CodeTable> code_table;
};

namespace {

std::unique_ptr<CodeTable> find_code_table(GameIntegration& game) {
    auto table = std::make_unique<CodeTable>();
    if (const GameImage* image = game_image(game))
        table->variable = resolve_game_signature(*image, code_table_sig);
    return table;
}

const uint8_t* root_node(GameIntegration& game) {
    const uintptr_t variable =
        game.ui->code_table.get([&] { return find_code_table(game); }).variable;
    uintptr_t value = 0;
    if (variable == 0 || !read_own_memory(variable, &value, sizeof value)) return nullptr;
    const auto* node = reinterpret_cast<const uint8_t*>(value);
    return ends_chain(node) ? nullptr : node;
}

// Depth first from the root: the relation node of the first floater's parent.
// The budget counts the frames taken onto the stack, so that it bounds the
// stack as well as the visits: in a damaged tree a frame can be met again and
// again (one that lists itself among its children brings all of them back at
// each visit). Once it is spent, the frames on the stack are still looked at,
// but their children no longer walked.
const uint8_t* search_floater_parent(const UiFunctions& functions, const uint8_t* root) {
    std::vector<const uint8_t*> stack{root};
    size_t taken = 1;
    while (!stack.empty()) {
        const uint8_t* node = stack.back();
        stack.pop_back();
        const GameFrame* frame = frame_of(node);
        if (const uint8_t* object = floater_object(functions, frame)) {
            if (field<uint32_t>(object, floater_frame_id) == frame_id(frame))
                return field<const uint8_t*>(node, node_parent);
        }
        if (taken == search_frames) continue;
        for_each_child(node, [&](const uint8_t* child) {
            if (field<const uint8_t*>(child, node_parent) == nullptr) return true;
            stack.push_back(child);
            return ++taken < search_frames;
        });
    }
    return nullptr;
}

// The codes from the root's child down to the node; empty when a frame on the
// way shares its code with a sibling or the root lies more than 64 levels up.
std::vector<uint32_t> path_to(const uint8_t* node) {
    std::vector<uint32_t> path;
    for (size_t level = 0; level < path_levels; ++level) {
        const auto* parent = field<const uint8_t*>(node, node_parent);
        if (parent == nullptr) break;
        const uint32_t code = field<uint32_t>(node, node_code);
        size_t carriers = 0;
        for_each_child(parent, [&](const uint8_t* child) {
            carriers += field<uint32_t>(child, node_code) == code ? 1 : 0;
            return carriers < 2;
        });
        if (carriers != 1) return {};
        path.push_back(code);
        node = parent;
    }
    // A path that does not start at the root could never be walked.
    if (field<const uint8_t*>(node, node_parent) != nullptr) return {};
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace

GameUi* game_ui_create() {
    return new GameUi();
}

void game_ui_destroy(GameUi* ui) {
    delete ui;
}

bool resolve_ui_functions(const GameImage* image, UiFunctions& functions) {
    functions = UiFunctions();
    if (image == nullptr) return false;
    auto resolve = [&](const PatternSignature& signature) {
        return resolve_game_signature(*image, signature);
    };
    functions.floater_handler = resolve(floater_handler_sig);
    functions.image_handler = resolve(image_handler_sig);
    functions.create_frame = reinterpret_cast<CreateFrameFunction>(resolve(create_frame_sig));
    functions.send_message = reinterpret_cast<SendMessageFunction>(resolve(send_message_sig));
    functions.set_rect = reinterpret_cast<SetRectFunction>(resolve(set_rect_sig));
    functions.set_visible = reinterpret_cast<SetVisibleFunction>(resolve(set_visible_sig));
    functions.child_by_code = reinterpret_cast<ChildByCodeFunction>(resolve(child_by_code_sig));
    functions.texture_format = reinterpret_cast<TextureFormatFunction>(resolve(texture_format_sig));
    functions.make_texture_data =
        reinterpret_cast<MakeTextureDataFunction>(resolve(texture_data_sig));
    functions.make_texture = reinterpret_cast<MakeTextureFunction>(resolve(texture_sig));
    return functions.floater_handler != 0 && functions.image_handler != 0 &&
           functions.create_frame && functions.send_message && functions.set_rect &&
           functions.set_visible && functions.child_by_code && functions.texture_format &&
           functions.make_texture_data && functions.make_texture;
}

const char* check_ui_layouts(const GameImage* image) {
    for (const SignatureEntry& check : ui_layout_checks)
        if (image == nullptr || resolve_game_signature(*image, *check.pattern) == 0)
            return check.name;
    return nullptr;
}

void reset_container(UiContainer& container) {
    container.path.clear();
    container.next_search_ns = 0;
}

GameFrame* find_container(GameIntegration& game, const UiFunctions& functions,
                          UiContainer& container, bool search_allowed) {
    const uint8_t* root = root_node(game);
    if (root == nullptr) return nullptr;
    GameFrame* frame = frame_of(root);
    for (uint32_t code : container.path) {
        frame = functions.child_by_code(frame_relation(frame), code);
        if (frame == nullptr) break;
    }
    if (frame != nullptr && !container.path.empty()) return frame;

    const int64_t now = steady_now_ns();
    if (!search_allowed || now < container.next_search_ns) return nullptr;
    const uint8_t* parent = search_floater_parent(functions, root);
    container.path = parent != nullptr ? path_to(parent) : std::vector<uint32_t>();
    container.next_search_ns = now + search_interval_ns;
    return container.path.empty() ? nullptr : frame_of(parent);
}

std::optional<NameplateParts> nameplate_parts(const UiFunctions& functions, GameFrame* container,
                                              uint32_t agent) {
    GameFrame* floater =
        functions.child_by_code(frame_relation(container), floater_code_first + agent);
    if (floater == nullptr) return std::nullopt;
    const uint8_t* object = floater_object(functions, floater);
    if (object == nullptr || field<uint32_t>(object, floater_frame_id) != frame_id(floater))
        return std::nullopt;
    const auto* record = field<const uint8_t*>(object, floater_agent);
    if (record == nullptr || field<uint32_t>(record, agent_record_id) != agent) return std::nullopt;
    NameplateParts parts;
    parts.name_control = functions.child_by_code(frame_relation(floater), name_control_code);
    if (parts.name_control != nullptr) {
        void* relation = frame_relation(parts.name_control);
        parts.name_text = functions.child_by_code(relation, name_text_code);
        parts.icon = functions.child_by_code(relation, icon_frame_code);
    }
    return parts;
}

bool frame_laid_out(const GameFrame* frame) {
    const FrameRect r = frame_rect(frame);
    return (frame_flags(frame) & frame_laid_out_flag) != 0 && std::isfinite(r.left) &&
           std::isfinite(r.top) && r.right >= r.left && r.bottom >= r.top;
}

uint32_t frame_id(const GameFrame* frame) {
    return field<uint32_t>(frame, frame_id_field);
}

uint32_t frame_flags(const GameFrame* frame) {
    return field<uint32_t>(frame, frame_flags_field);
}

FrameRect frame_rect(const GameFrame* frame) {
    FrameRect r;
    r.left = field<float>(frame, frame_left);
    r.top = field<float>(frame, frame_left + 4);
    r.right = field<float>(frame, frame_left + 8);
    r.bottom = field<float>(frame, frame_left + 12);
    return r;
}

void* frame_relation(GameFrame* frame) {
    return reinterpret_cast<uint8_t*>(frame) + frame_relation_node;
}

void release_counted(void* object) {
    if (object == nullptr) return;
    auto* references =
        reinterpret_cast<int32_t*>(static_cast<uint8_t*>(object) + counted_references);
    if (std::atomic_ref<int32_t>(*references).fetch_sub(1) != 1) return;
    using Destroy = void(MURMELO_GAME_CALL*)(void* self);
    auto* table = field<void* const*>(object, 0);
    if (table != nullptr) reinterpret_cast<Destroy>(table[counted_destroy_entry])(object);
}
