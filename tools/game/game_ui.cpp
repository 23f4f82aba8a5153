// The game stand-in's frame tree and its frame and texture functions.
#include "game_ui.h"

#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace standin {
namespace {

// ---- The game's structures, at the byte offsets the module reads ----

struct UiNode {
    // All tree links point at the UiNode inside a frame, not at the frame itself; frame_of gets
    // from one to the other.
    UiNode* parent;   // 0x00, null at the root and for a frame out of the tree
    uint32_t code;    // 0x08
    uint32_t unused0; // 0x0C
    // Null for the first child. The two links differ at the ends of a list: previous ends in null,
    // while next ends in the parent's node address with bit 0 set, as chain_end makes it.
    UiNode* previous; // 0x10: this node's sibling link, {previous, next}
    UiNode* next;     // 0x18
    uint8_t unused1[0x10];
    // Measured from the start of the child's node. make_frame sets it to 0x10, so previous is read
    // at 0x10 and next at 0x18.
    int32_t link_offset; // 0x30: where the sibling link lies in each child's node
    uint32_t unused2;
    uint64_t unused3;
    UiNode* first_child; // 0x40
    UiNode* last_child;  // 0x48
};
// The module reads these structures by byte offset, so a field that moves must stop the build here
// rather than show up as a wrong value in a running game.
static_assert(offsetof(UiNode, code) == 0x08 && offsetof(UiNode, next) == 0x18);
static_assert(offsetof(UiNode, link_offset) == 0x30 && offsetof(UiNode, first_child) == 0x40);
constexpr int32_t sibling_link = offsetof(UiNode, previous); // next is 8 bytes further

// One entry is 24 bytes. With the table at 0x220, entry 1 lies at 0x238, entry 2 at 0x250, and a
// fourth would fall on 0x268, which is handler_count.
struct HandlerSlot {
    uintptr_t handler;
    const void* object;
    uint64_t unused;
};

struct FrameState;

struct UiFrame {
    const void* const* table;
    uint8_t unused0[0x28];
    float left, top, right, bottom; // 0x30, absolute, in UI units
    uint8_t unused1[0x20];
    UiNode relation; // 0x60
    // The relation node is 0x50 bytes long and ends at 0xB0; the padding fills the rest up to the
    // handler table at 0x220.
    uint8_t unused2[0x220 - 0xB0];
    HandlerSlot handlers[3]; // 0x220
    uint32_t handler_count;  // 0x268
    uint32_t unused3;
    uint32_t id; // 0x270
    uint32_t unused4;
    uint64_t unused5;
    // 0x220 + 4 * 24 = 0x280. Together with the count at 0x268 it lets ui_set_handler_entry fill
    // entry 4 although there is no room for entry 3.
    HandlerSlot fifth; // 0x280: where a fifth handler entry would lie
    uint32_t unused6;
    uint32_t flags;    // 0x29C: 0x200 hidden, 0x2000 laid out
    FrameState* state; // the stand-in's own, past what the game's code reads
};
static_assert(offsetof(UiFrame, left) == 0x30 && offsetof(UiFrame, relation) == 0x60);
static_assert(offsetof(UiFrame, handlers) == 0x220 && offsetof(UiFrame, handler_count) == 0x268);
static_assert(offsetof(UiFrame, id) == 0x270 && offsetof(UiFrame, fifth) == 0x220 + 4 * 24);
static_assert(offsetof(UiFrame, flags) == 0x29C);

struct AgentRecord {
    uint8_t unused[0x0C];
    uint32_t agent; // 0x0C
};

// What a floater handler's entry points at. frame_id names the frame the object belongs to, so an
// object that sits in another frame's entry can be told from a real floater's.
struct FloaterObject {
    const void* const* table;
    uint64_t unused0;
    uint32_t frame_id; // 0x10
    uint8_t unused1[0xA0 - 0x14];
    const AgentRecord* agent; // 0xA0
};
static_assert(offsetof(FloaterObject, frame_id) == 0x10 && offsetof(FloaterObject, agent) == 0xA0);

// A texture or its data; the reference count at 8, entry 1 of its table destroys it.
enum class CountedKind : uint32_t { texture_data, texture };
// The pixels are shared, not copied: the data object, the textures made from it and the views
// given to other threads hold the same vector, and the last holder frees it.
struct Texels {
    std::shared_ptr<const std::vector<uint32_t>> bgra;
};
// Made only by make_counted, which fills the fields by position, so a field added or moved here
// has to be changed there too.
struct CountedObject {
    const void* const* table;
    // Changed through std::atomic_ref throughout. Reaching 0 must be followed by destruction
    // exactly once.
    int32_t references; // 0x08
    CountedKind kind;
    int32_t width, height;
    uint64_t serial;     // textures: 1, 2, ... in the order made
    CountedObject* data; // textures: the data they hold a reference to
    Texels* texels;
};
static_assert(offsetof(CountedObject, references) == 0x08);

constexpr uint32_t hidden = 0x200;
constexpr uint32_t laid_out = 0x2000;
// A floater's code is this plus its agent id: agent 4242 gets code 204242.
constexpr uint32_t floater_code_first = 200002;
constexpr uint32_t image_message = 0x4E;
constexpr uint32_t texture_format_value = 0x1C; // the game's code for 8-bit BGRA
constexpr int32_t texture_size_limit = 4096;

// The tree's shape: codes of the frames on the way to the container.
constexpr uint32_t root_code = 1;
constexpr uint32_t hud_code = 0x10, chat_code = 0x11, minimap_code = 0x12;
constexpr uint32_t world_code = 0x20, markers_code = 0x21, container_code = 0x22;
// The name control and the name text share code 4 and differ only in depth, so a search for the
// text has to start at the control and look at direct children alone.
constexpr uint32_t bar_code = 5, name_control_code = 4, guild_code = 6, name_text_code = 4;

// A nameplate, in UI units.
constexpr float plate_width = 260, plate_height = 60, control_height = 40;
// Text width is estimated as 15 units for each byte of the name; no font is measured.
constexpr float text_height = 28, text_top = 6, char_width = 15;

enum class FrameKind { plain, floater, name_control, name_text, icon };

struct FrameState {
    FrameKind kind = FrameKind::plain;
    uint32_t agent = 0;               // floaters
    std::string name;                 // name texts
    CountedObject* texture = nullptr; // what an image frame shows, one reference
    bool placed = false;              // set_rect gave it a rectangle
    // The frame stays in by_id when this is set, which is how live_frame tells a stale id, which
    // is tolerated, from one that was never made, which is a fault.
    bool gone = false;                // taken out of the game: calls with its id do nothing
};

// What the script says of a nameplate, so that a new map can make it again.
struct NameplateSpec {
    std::string name;
    float x = 0, y = 0;
    float text_dx = 0, text_dy = 0;
    bool text_hidden = false;
};

struct GameUi {
    UiSetup setup;
    std::array<const void*, 4> frame_table{};   // every entry a trap
    std::array<const void*, 4> counted_table{}; // entry 1 destroys

    // The tree. Changed on the game's main thread under the lock; the module
    // reads it there without one, other threads take the lock for a view.
    std::mutex lock;
    // Frames are held by pointer and never freed while the game runs, so links, nodes and handler
    // objects keep valid addresses even after their nameplate was removed.
    std::vector<std::unique_ptr<UiFrame>> frames; // every frame made, until stop
    std::vector<std::unique_ptr<FrameState>> states;
    std::vector<std::unique_ptr<FloaterObject>> objects;
    std::vector<std::unique_ptr<AgentRecord>> records;
    std::map<uint32_t, UiFrame*> by_id;
    // Every relation node made, also those of frames taken out. child_by_code looks an address up
    // here before it reads anything through it.
    std::set<const UiNode*> nodes;
    // Ids only count up, the root being 0x4000, and none is used twice. A stale id therefore can't
    // come to name a newer frame, and small values such as 0 and 1 name no frame.
    uint32_t next_id = 0x4000;
    UiFrame* root = nullptr;
    UiFrame* hud = nullptr;
    UiFrame* world = nullptr;
    UiFrame* container = nullptr;
    std::map<uint32_t, UiFrame*> floaters; // by agent, under the container
    // Outlives the frames: ui_rebuild makes each nameplate again from here, so every change to a
    // nameplate that should survive a new map has to be written here as well.
    std::map<uint32_t, NameplateSpec> specs;
    std::set<CountedObject*> counted; // alive
    uint64_t next_texture = 1;
    bool fail_textures = false;

    // Atomic because ui_counts reads them from other threads without taking the tree's lock.
    std::atomic<uint64_t> create_frame{0}, child_by_code{0}, image_messages{0}, set_rect{0},
        set_visible{0}, texture_data{0}, textures{0}, stale_ids{0};
    std::atomic<int64_t> live_texture_data{0}, live_textures{0};
};

// Also held by ui_nameplates and ui_counts for as long as they read, so that ui_stop cannot delete
// the state under them. The game's functions don't take it.
std::mutex ui_lock; // start and stop
std::atomic<GameUi*> current{nullptr};

// Ends the process at once, so a wrong call shows up where it is made instead of as a later
// effect. The message is flushed first because abort need not flush streams.
[[noreturn]] void ui_fault(const std::string& what) {
    std::fprintf(stderr, "game: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Every game function runs on the game's main thread only.
GameUi& on_main_thread(const char* function) {
    // Pairs with the release store in ui_start: whoever sees the pointer also sees the finished
    // tree behind it.
    GameUi* ui = current.load(std::memory_order_acquire);
    if (ui == nullptr) ui_fault(std::string(function) + " called while no game runs");
    // The thread check is what allows tree reads without the lock in child_by_code and the id
    // getters: changes happen on this same thread, so none can run at the same time.
    if (platform_current_thread_id() != ui->setup.main_thread_id())
        ui_fault(fmt::format("{} called on thread {}, not on the game's main thread", function,
                             platform_current_thread_id()));
    return *ui;
}

// A game function the module calls: it may freeze there first.
GameUi& called(const char* function) {
    GameUi& ui = on_main_thread(function);
    // Runs before the caller takes ui.lock. A freeze in here therefore leaves the lock free, and
    // other threads can still get their views and counts.
    if (ui.setup.on_call) ui.setup.on_call();
    return ui;
}

// Nodes hold pointers and are aligned, so bit 0 of their address is free to mark the end. A parent
// node at 0x1060 gives the end link 0x1061.
UiNode* chain_end(UiNode* parent) {
    return reinterpret_cast<UiNode*>(reinterpret_cast<uintptr_t>(parent) | 1);
}
// Must be asked before following a link: a marked address is not the node's real address. Null
// counts as an end too, for an empty list and for a frame out of the tree.
bool ends(const UiNode* node) {
    return node == nullptr || (reinterpret_cast<uintptr_t>(node) & 1) != 0;
}
// Only for nodes that sit inside a UiFrame: it steps back 0x60 bytes without any check. The
// address must be unmarked.
UiFrame* frame_of(UiNode* node) {
    return reinterpret_cast<UiFrame*>(reinterpret_cast<uint8_t*>(node) -
                                      offsetof(UiFrame, relation));
}

// Visits direct children in list order. A visitor that wants the whole subtree calls it again for
// each child, as take_out and shift do.
template <class Visit>
void for_each_child(UiFrame& frame, Visit visit) {
    for (UiNode* child = frame.relation.first_child; !ends(child);) {
        UiNode* next = child->next; // visit may take the child out
        visit(*frame_of(child));
        child = next;
    }
}

// Appends the child at the end of the parent's list. The child must be in no list: its old links
// are overwritten, not undone, which is why ui_attach_frame detaches first.
void attach(UiFrame& child, UiFrame& parent) {
    UiNode& node = child.relation;
    UiNode& list = parent.relation;
    node.parent = &list;
    node.next = chain_end(&list);
    // An empty list has no last child to link from; the new node then becomes the first and the
    // last at once.
    node.previous = ends(list.first_child) ? nullptr : list.last_child;
    if (node.previous != nullptr)
        node.previous->next = &node;
    else
        list.first_child = &node;
    list.last_child = &node;
}

// Unlinks one frame and leaves its own children attached to it. A frame without parent, the root
// or one detached before, is left as it is. It neither releases textures nor makes ids stale; that
// is take_out's part.
void detach(UiFrame& child) {
    UiNode& node = child.relation;
    if (node.parent == nullptr) return;
    UiNode& list = *node.parent;
    // If the child was last, node.next is the marked end, and the previous sibling takes it over,
    // so the shorter list still ends properly.
    if (node.previous != nullptr)
        node.previous->next = node.next;
    else
        list.first_child = ends(node.next) ? nullptr : node.next;
    // A marked end is no node to write to. In that case the previous sibling becomes the last one,
    // or null when the list is now empty.
    if (!ends(node.next))
        node.next->previous = node.previous;
    else
        list.last_child = node.previous;
    node.parent = node.previous = nullptr;
    node.next = nullptr;
}

// The one place where frames come into being. The caller holds ui.lock, except ui_start, whose
// tree nobody can see yet. A null parent leaves the frame outside any list, which only the root
// wants.
UiFrame& make_frame(GameUi& ui, UiFrame* parent, uint32_t code, FrameKind kind, UiRect rect) {
    auto frame = std::make_unique<UiFrame>();
    std::memset(frame.get(), 0, sizeof(UiFrame));
    auto state = std::make_unique<FrameState>();
    state->kind = kind;
    frame->table = ui.frame_table.data();
    frame->left = rect.left, frame->top = rect.top, frame->right = rect.right,
    frame->bottom = rect.bottom;
    frame->relation.code = code;
    frame->relation.link_offset = sibling_link;
    frame->id = ui.next_id++;
    // Visible and laid out from the start, which suits the game's own frames; create_frame
    // replaces the flags for the module's.
    frame->flags = laid_out;
    frame->state = state.get();
    // Taken before the pointer is moved into the vector. The frame itself stays where it is on the
    // heap, so the reference remains good.
    UiFrame& made = *frame;
    ui.by_id[made.id] = &made;
    ui.nodes.insert(&made.relation);
    ui.frames.push_back(std::move(frame));
    ui.states.push_back(std::move(state));
    if (parent != nullptr) attach(made, *parent);
    return made;
}

// ---- Counted objects ----

CountedObject* make_counted(GameUi& ui, CountedKind kind) {
    // The object starts with one reference, which belongs to whoever asked for it and must be
    // released by them.
    auto* object = new CountedObject{ui.counted_table.data(), 1, kind, 0, 0, 0, nullptr, nullptr};
    ui.counted.insert(object);
    (kind == CountedKind::texture ? ui.live_textures : ui.live_texture_data).fetch_add(1);
    return object;
}

void destroy_counted(GameUi& ui, CountedObject* object);

// The game's own release, as the module's: the last reference destroys.
void release(GameUi& ui, CountedObject* object) {
    // fetch_sub gives the count before the subtraction, so 1 means that this was the last
    // reference. Null is accepted, which lets callers release a frame's texture without asking
    // whether it had one. Destruction goes straight to destroy_counted, not through the object's
    // table, because ui.lock is held already and counted_destroy would take it again.
    if (object != nullptr && std::atomic_ref<int32_t>(object->references).fetch_sub(1) == 1)
        destroy_counted(ui, object);
}

void destroy_counted(GameUi& ui, CountedObject* object) {
    // The set is asked by address before the object is read, so a second destruction is reported
    // without touching freed memory.
    if (ui.counted.erase(object) == 0)
        ui_fault(fmt::format("a counted object at {} destroyed that is not alive",
                             static_cast<void*>(object)));
    if (object->references != 0)
        ui_fault(fmt::format("a counted object destroyed with {} references", object->references));
    (object->kind == CountedKind::texture ? ui.live_textures : ui.live_texture_data).fetch_sub(1);
    // Kept aside because the object is deleted before its data is released. Releasing a texture's
    // data may destroy that too; a data object has no data of its own, so it ends there.
    CountedObject* data = object->data;
    delete object->texels;
    delete object;
    release(ui, data);
}

CountedObject* live_counted(GameUi& ui, const void* pointer, CountedKind kind,
                            const char* function) {
    auto* object = static_cast<CountedObject*>(const_cast<void*>(pointer));
    // Membership comes first: kind may only be read once the pointer is known to be a live object.
    if (ui.counted.count(object) == 0 || object->kind != kind)
        ui_fault(fmt::format("{} given {}, which is no live {}", function, pointer,
                             kind == CountedKind::texture ? "texture" : "texture data"));
    return object;
}

// ---- The tree's own changes ----

// Takes the frame out of the game: its id and those under it stop working and
// what they showed is released.
void take_out(GameUi& ui, UiFrame& frame) {
    // Children first, down the whole subtree. The links are left intact, so the caller still has
    // to detach the top frame from its parent.
    for_each_child(frame, [&](UiFrame& child) { take_out(ui, child); });
    frame.state->gone = true;
    release(ui, frame.state->texture);
    // Cleared so that taking the frame out once more releases nothing twice.
    frame.state->texture = nullptr;
}

// Rectangles are absolute, so moving a frame means moving everything below it by the same amount,
// the module's icons included.
void shift(UiFrame& frame, float dx, float dy) {
    frame.left += dx, frame.right += dx, frame.top += dy, frame.bottom += dy;
    for_each_child(frame, [&](UiFrame& child) { shift(child, dx, dy); });
}

// Returns the first match among the direct children, or null. Where two siblings share a code, the
// one attached earlier wins.
UiFrame* child_with_code(UiFrame& frame, uint32_t code) {
    UiFrame* found = nullptr;
    for_each_child(frame, [&](UiFrame& child) {
        if (found == nullptr && child.relation.code == code) found = &child;
    });
    return found;
}

UiFrame* name_control_of(UiFrame& floater) {
    return child_with_code(floater, name_control_code);
}
UiFrame* name_text_of(UiFrame& floater) {
    UiFrame* control = name_control_of(floater);
    return control ? child_with_code(*control, name_text_code) : nullptr;
}

// Objects and records are kept until the game stops, so a handler entry that points at one never
// dangles, even when its frame is gone or the entry is replaced.
FloaterObject& make_object(GameUi& ui, uint32_t frame_id, uint32_t agent) {
    auto record = std::make_unique<AgentRecord>();
    std::memset(record.get(), 0, sizeof(AgentRecord));
    record->agent = agent;
    auto object = std::make_unique<FloaterObject>();
    std::memset(object.get(), 0, sizeof(FloaterObject));
    object->table = ui.frame_table.data();
    object->frame_id = frame_id;
    object->agent = record.get();
    ui.records.push_back(std::move(record));
    ui.objects.push_back(std::move(object));
    return *ui.objects.back();
}

uintptr_t handler_address(const GameUi& ui, UiHandlerKind kind) {
    switch (kind) {
    case UiHandlerKind::floater:
        return ui.setup.floater_handler;
    case UiHandlerKind::image:
        return ui.setup.image_handler;
    case UiHandlerKind::other:
        // The trap's address stands for a handler that is neither of the two the module looks for.
        return reinterpret_cast<uintptr_t>(ui.setup.trap);
    case UiHandlerKind::none:
        break;
    }
    return 0;
}

// Expects no nameplate for the agent, since it overwrites the floaters entry. With the name "Ann"
// at 100, 50 the floater spans 100 to 360 and 50 to 110, the control ends at 90, and the bar spans
// 130 to 330 and 96 to 104. The text is 3 * 15 = 45 wide, starts at 100 + (260 - 45) / 2 = 207.5,
// and spans 56 to 84.
void make_nameplate(GameUi& ui, uint32_t agent, const NameplateSpec& spec) {
    const float x = spec.x, y = spec.y;
    UiFrame& floater = make_frame(ui, ui.container, floater_code_first + agent, FrameKind::floater,
                                  {x, y, x + plate_width, y + plate_height});
    floater.state->agent = agent;
    // Its first entry is another handler of the nameplate's; the second says what it is.
    floater.handlers[0] = {handler_address(ui, UiHandlerKind::other), &ui.frame_table, 0};
    // The object carries the floater's own frame id, unlike the one on the markers frame.
    // ui_set_record_agent relies on it being in entry 1.
    floater.handlers[1] = {ui.setup.floater_handler, &make_object(ui, floater.id, agent), 0};
    floater.handler_count = 2;
    make_frame(ui, &floater, bar_code, FrameKind::plain,
               {x + 30, y + control_height + 6, x + plate_width - 30, y + control_height + 14});
    UiFrame& control = make_frame(ui, &floater, name_control_code, FrameKind::name_control,
                                  {x, y, x + plate_width, y + control_height});
    make_frame(ui, &control, guild_code, FrameKind::plain, {x, y, x + plate_width, y + 4});
    // An empty name still gets the width of one character, so its rectangle is 15 units wide and
    // not empty.
    const float width = char_width * static_cast<float>(std::max<size_t>(spec.name.size(), 1));
    const float left = x + (plate_width - width) * 0.5f + spec.text_dx;
    const float top = y + text_top + spec.text_dy;
    UiFrame& text = make_frame(ui, &control, name_text_code, FrameKind::name_text,
                               {left, top, left + width, top + text_height});
    text.state->name = spec.name;
    if (spec.text_hidden) text.flags |= hidden;
    ui.floaters[agent] = &floater;
}

// Does nothing for an agent without a nameplate. The spec is left alone, because ui_add_nameplate
// writes a new one while ui_remove_nameplate erases it.
void remove_nameplate(GameUi& ui, uint32_t agent) {
    auto found = ui.floaters.find(agent);
    if (found == ui.floaters.end()) return;
    take_out(ui, *found->second);
    detach(*found->second);
    ui.floaters.erase(found);
}

GameUi& changing(const char* change) {
    return on_main_thread(change);
}

// Unlike live_frame it also returns frames that were taken out, and counts nothing.
UiFrame& frame_by_id(GameUi& ui, uint32_t id, const char* change) {
    auto found = ui.by_id.find(id);
    if (found == ui.by_id.end()) ui_fault(fmt::format("{}: no frame {}", change, id));
    return *found->second;
}

// ---- The game's functions, with the game's calling convention ----

// A frame of the game by id; null, counted, for one that is gone.
UiFrame* live_frame(GameUi& ui, uint32_t id, const char* function) {
    auto found = ui.by_id.find(id);
    if (found == ui.by_id.end())
        ui_fault(fmt::format("{} given frame id {}, which the game never made", function, id));
    // An id can go stale through a removal or a rebuild that the caller could not foresee, so this
    // is counted and answered with null, not treated as a fault.
    if (found->second->state->gone) {
        ui.stale_ids.fetch_add(1);
        return nullptr;
    }
    return found->second;
}

void* MURMELO_GAME_CALL create_frame(uint32_t parent_id, uint32_t zero, uint32_t code,
                                     const void* handler, uint64_t zero_too) {
    GameUi& ui = called("create_frame");
    // Counted before the parent is looked up, so attempts on a stale parent are included.
    ui.create_frame.fetch_add(1);
    if (zero != 0 || zero_too != 0)
        ui_fault(
            fmt::format("create_frame given {} and {} where the game takes 0", zero, zero_too));
    std::lock_guard hold(ui.lock);
    UiFrame* parent = live_frame(ui, parent_id, "create_frame");
    if (parent == nullptr) return nullptr;
    UiFrame& frame = make_frame(ui, parent, code, FrameKind::icon, {});
    // Made hidden and not laid out, until it is given a place.
    frame.flags = hidden;
    frame.handlers[0] = {reinterpret_cast<uintptr_t>(handler), &ui.frame_table, 0};
    frame.handler_count = 1;
    // The caller gets the frame's address, not its id; the id is found at 0x270.
    return &frame;
}

uint64_t MURMELO_GAME_CALL send_message(uint32_t frame_id, uint32_t message_id, const void* message,
                                        uint64_t zero) {
    GameUi& ui = called("send_message");
    if (message_id != image_message || zero != 0 || message == nullptr)
        ui_fault(fmt::format("send_message: message {:#x} ({}), which the stand-in does not know",
                             message_id, zero));
    // The message's layout: the texture pointer, four constants and the size, 32 bytes with 8-byte
    // pointers. It is copied out, so the caller's buffer is not needed after the call.
    struct Image {
        const void* texture;
        float constants[4];
        float width, height;
    } image;
    std::memcpy(&image, message, sizeof image);
    std::lock_guard hold(ui.lock);
    UiFrame* frame = live_frame(ui, frame_id, "send_message");
    // A stale frame answers 0 before the texture is looked at, and the message is not counted.
    if (frame == nullptr) return 0;
    CountedObject* texture = live_counted(ui, image.texture, CountedKind::texture, "send_message");
    if (image.constants[0] != 1.0f || image.constants[1] != 1.0f || image.constants[2] != 0.0f ||
        image.constants[3] != 0.0f || image.width != static_cast<float>(texture->width) ||
        image.height != static_cast<float>(texture->height))
        ui_fault("send_message: an image message that does not describe its texture");
    ui.image_messages.fetch_add(1);
    // The new reference is taken before the old one is released. When the same texture is sent
    // again and the frame holds the only reference, the count goes 1, 2, 1; the other way round it
    // would reach 0 and destroy the texture being set.
    std::atomic_ref<int32_t>(texture->references).fetch_add(1);
    release(ui, frame->state->texture);
    frame->state->texture = texture;
    return 1;
}

void MURMELO_GAME_CALL set_rect(uint32_t frame_id, const float* position, const float* size) {
    GameUi& ui = called("set_rect");
    ui.set_rect.fetch_add(1);
    std::lock_guard hold(ui.lock);
    UiFrame* frame = live_frame(ui, frame_id, "set_rect");
    if (frame == nullptr) return;
    // The position is relative to the parent, so a detached frame or the root has nothing to be
    // placed against.
    if (frame->relation.parent == nullptr) ui_fault("set_rect on a frame without parent");
    const UiFrame& parent = *frame_of(frame->relation.parent);
    // With the parent at 100, 50, position 10, 5 and size 20, 20 give the rectangle 110, 55 to
    // 130, 75. Only this frame changes; children keep their absolute rectangles.
    frame->left = parent.left + position[0];
    frame->top = parent.top + position[1];
    frame->right = frame->left + size[0];
    frame->bottom = frame->top + size[1];
    frame->flags |= laid_out;
    frame->state->placed = true;
}

void MURMELO_GAME_CALL set_visible(uint32_t frame_id, uint32_t shown) {
    GameUi& ui = called("set_visible");
    ui.set_visible.fetch_add(1);
    std::lock_guard hold(ui.lock);
    UiFrame* frame = live_frame(ui, frame_id, "set_visible");
    if (frame == nullptr) return;
    // Only the hidden bit changes; whether the frame is laid out stays as it was.
    frame->flags = shown != 0 ? frame->flags & ~hidden : frame->flags | hidden;
}

void* MURMELO_GAME_CALL child_by_code(void* relation, uint32_t code) {
    GameUi& ui = called("child_by_code");
    ui.child_by_code.fetch_add(1);
    auto* node = static_cast<UiNode*>(relation);
    // Needs no lock, for the tree changes on this thread only. The address is looked up before
    // frame_of computes anything from it.
    if (ui.nodes.count(node) == 0)
        ui_fault(
            fmt::format("child_by_code given {}, which is no frame's relation node", relation));
    // The argument is a relation node, but the result is a frame's address, or null when no direct
    // child has the code.
    return child_with_code(*frame_of(node), code);
}

uint32_t MURMELO_GAME_CALL texture_format() {
    // Called for its checks and the possible freeze; the state it returns isn't needed.
    called("texture_format");
    return texture_format_value;
}

void* MURMELO_GAME_CALL make_texture_data(void* const* texels, uint32_t three, const int32_t* size,
                                          uint32_t one, uint32_t flags, uint32_t format,
                                          uint32_t one_too) {
    GameUi& ui = called("make_texture_data");
    if (three != 3 || one != 1 || flags != 0x20 || format != texture_format_value || one_too != 1)
        ui_fault(fmt::format("make_texture_data given {}, {}, {:#x}, {:#x}, {}", three, one, flags,
                             format, one_too));
    const int32_t width = size[0], height = size[1];
    // Wrong constants above are a fault, but a missing image or a size outside 1 to 4096 is a
    // refusal: null, with nothing made or counted.
    if (texels == nullptr || *texels == nullptr || width <= 0 || height <= 0 ||
        width > texture_size_limit || height > texture_size_limit)
        return nullptr;
    ui.texture_data.fetch_add(1);
    const auto* first = static_cast<const uint32_t*>(*texels);
    std::lock_guard hold(ui.lock);
    CountedObject* data = make_counted(ui, CountedKind::texture_data);
    data->width = width, data->height = height;
    // Copies width * height values of 32 bits, packed without gaps between rows, so the caller may
    // free its pixels once the call returns.
    data->texels = new Texels{std::make_shared<const std::vector<uint32_t>>(
        first, first + static_cast<size_t>(width) * height)};
    return data;
}

void* MURMELO_GAME_CALL make_texture(void* data_pointer, uint32_t one, uint32_t flags,
                                     uint64_t zero) {
    GameUi& ui = called("make_texture");
    if (one != 1 || flags != 0x2F000 || zero != 0)
        ui_fault(fmt::format("make_texture given {}, {:#x}, {}", one, flags, zero));
    std::lock_guard hold(ui.lock);
    CountedObject* data = live_counted(ui, data_pointer, CountedKind::texture_data, "make_texture");
    // Comes after the argument checks, so a bad data pointer is a fault even while textures are
    // set to fail. The caller still owns its reference to the data.
    if (ui.fail_textures) return nullptr;
    ui.textures.fetch_add(1);
    CountedObject* texture = make_counted(ui, CountedKind::texture);
    texture->width = data->width, texture->height = data->height;
    texture->serial = ui.next_texture++;
    texture->data = data;
    // The texture takes a reference of its own and leaves the caller's alone. Fresh data goes from
    // 1 to 2, back to 1 when the caller releases it, and is destroyed together with the texture.
    std::atomic_ref<int32_t>(data->references).fetch_add(1);
    texture->texels = new Texels{data->texels->bgra};
    return texture;
}

void MURMELO_GAME_CALL counted_destroy(void* self) {
    GameUi& ui = on_main_thread("a counted object's destroying entry");
    std::lock_guard hold(ui.lock);
    destroy_counted(ui, static_cast<CountedObject*>(self));
}

void MURMELO_GAME_CALL frame_handler(void*) {
    ui_fault("a frame handler of the game was called by the module");
}

UiRect rect_of(const UiFrame& frame) {
    return {frame.left, frame.top, frame.right, frame.bottom};
}

} // namespace

void ui_start(const UiSetup& setup) {
    std::lock_guard hold(ui_lock);
    auto* ui = new GameUi();
    ui->setup = setup;
    // Both tables are filled with the trap first, and only then does entry 1 of the counted table
    // get its real function. The other way round the fill would overwrite it.
    ui->frame_table.fill(setup.trap);
    ui->counted_table.fill(setup.trap);
    ui->counted_table[1] = setup.counted_destroy;
    UiFrame& root = make_frame(*ui, nullptr, root_code, FrameKind::plain, {0, 0, 1280, 720});
    ui->root = &root;
    ui->hud = &make_frame(*ui, &root, hud_code, FrameKind::plain, {0, 0, 1280, 720});
    UiFrame& chat = make_frame(*ui, ui->hud, chat_code, FrameKind::plain, {10, 500, 400, 710});
    chat.handlers[0] = {handler_address(*ui, UiHandlerKind::other), &ui->frame_table, 0};
    chat.handler_count = 1;
    make_frame(*ui, ui->hud, minimap_code, FrameKind::plain, {1080, 10, 1270, 200});
    ui->world = &make_frame(*ui, &root, world_code, FrameKind::plain, {0, 0, 1280, 720});
    // Markers carry the floater handler with an object that belongs to another
    // frame: no floater, and the search goes on below it.
    UiFrame& markers =
        make_frame(*ui, ui->world, markers_code, FrameKind::plain, {0, 0, 1280, 720});
    // Frame id 1 is never given out, as ids start at 0x4000, so the object can't match the markers
    // frame.
    markers.handlers[0] = {setup.floater_handler, &make_object(*ui, 1, 0), 0};
    markers.handler_count = 1;
    ui->container =
        &make_frame(*ui, ui->world, container_code, FrameKind::plain, {0, 0, 1280, 720});
    // 0 means there is no table to fill. Otherwise the address of the root's relation node, not of
    // the root frame, goes to the table's start.
    if (setup.code_table != 0) {
        const UiNode* node = &root.relation;
        std::memcpy(reinterpret_cast<void*>(setup.code_table), &node, sizeof node);
    }
    // Published last, when the tree is complete, so no other thread can find a half-built one.
    current.store(ui, std::memory_order_release);
}

// The main thread must be out of the game's functions by now: they don't take ui_lock, so nothing
// here waits for them. Without a running game it does nothing.
void ui_stop() {
    std::lock_guard hold(ui_lock);
    GameUi* ui = current.exchange(nullptr);
    if (ui == nullptr) return;
    // The table points into the root frame, which is about to be freed.
    if (ui->setup.code_table != 0)
        std::memset(reinterpret_cast<void*>(ui->setup.code_table), 0, sizeof(void*));
    // What is still alive is deleted one by one without following references: a texture's data is
    // in the set as well and would otherwise be freed twice.
    for (CountedObject* object : ui->counted) {
        delete object->texels;
        delete object;
    }
    delete ui;
}

// Pairs each signature's name with the function that answers for it. Both handler signatures share
// frame_handler, since the handlers serve as addresses to compare and are not meant to be called.
std::vector<UiFunction> ui_signature_functions() {
    return {
        {"floater_handler_sig", reinterpret_cast<const void*>(frame_handler)},
        {"image_handler_sig", reinterpret_cast<const void*>(frame_handler)},
        {"create_frame_sig", reinterpret_cast<const void*>(create_frame)},
        {"send_message_sig", reinterpret_cast<const void*>(send_message)},
        {"set_rect_sig", reinterpret_cast<const void*>(set_rect)},
        {"set_visible_sig", reinterpret_cast<const void*>(set_visible)},
        {"child_by_code_sig", reinterpret_cast<const void*>(child_by_code)},
        {"texture_format_sig", reinterpret_cast<const void*>(texture_format)},
        {"texture_data_sig", reinterpret_cast<const void*>(make_texture_data)},
        {"texture_sig", reinterpret_cast<const void*>(make_texture)},
    };
}

// Kept apart from the list above because it is reached through an object's table and has no
// signature.
const void* ui_counted_destroy_function() {
    return reinterpret_cast<const void*>(counted_destroy);
}

void ui_add_nameplate(uint32_t agent, const std::string& name, float x, float y) {
    GameUi& ui = changing("ui_add_nameplate");
    std::lock_guard hold(ui.lock);
    // An existing nameplate of the agent is replaced, not changed: its ids go stale, its icons are
    // released, and the new one starts without text offset and with its name shown.
    remove_nameplate(ui, agent);
    NameplateSpec& spec = ui.specs[agent];
    spec = NameplateSpec{name, x, y};
    make_nameplate(ui, agent, spec);
}

void ui_remove_nameplate(uint32_t agent) {
    GameUi& ui = changing("ui_remove_nameplate");
    std::lock_guard hold(ui.lock);
    remove_nameplate(ui, agent);
    ui.specs.erase(agent);
}

void ui_move_nameplate(uint32_t agent, float x, float y) {
    GameUi& ui = changing("ui_move_nameplate");
    std::lock_guard hold(ui.lock);
    auto found = ui.floaters.find(agent);
    if (found == ui.floaters.end()) return;
    NameplateSpec& spec = ui.specs[agent];
    // The shift is the distance from the last position: from 100, 50 to 130, 40 everything moves
    // by 30, -10. The spec must be updated only afterwards. Text offsets and icons keep their
    // place within the plate.
    shift(*found->second, x - spec.x, y - spec.y);
    spec.x = x, spec.y = y;
}

void ui_move_name_text(uint32_t agent, float dx, float dy) {
    GameUi& ui = changing("ui_move_name_text");
    std::lock_guard hold(ui.lock);
    auto found = ui.floaters.find(agent);
    if (found == ui.floaters.end()) return;
    if (UiFrame* text = name_text_of(*found->second)) shift(*text, dx, dy);
    // Offsets add up, since each call moves the text from where it is: two calls with 5 leave 10
    // in the spec, and a rebuild puts the text there at once.
    ui.specs[agent].text_dx += dx;
    ui.specs[agent].text_dy += dy;
}

void ui_hide_name_text(uint32_t agent, bool hide) {
    GameUi& ui = changing("ui_hide_name_text");
    std::lock_guard hold(ui.lock);
    auto found = ui.floaters.find(agent);
    if (found == ui.floaters.end()) return;
    if (UiFrame* text = name_text_of(*found->second))
        text->flags = hide ? text->flags | hidden : text->flags & ~hidden;
    ui.specs[agent].text_hidden = hide;
}

// Acts as a new map does: all nameplate frames go stale and new ones with new ids are made from
// the specs. With moved set the container hangs under the HUD; the next call without it brings it
// back under the world.
void ui_rebuild(bool moved) {
    GameUi& ui = changing("ui_rebuild");
    std::lock_guard hold(ui.lock);
    // One call on the container reaches every nameplate and icon below it, so the floaters need no
    // removal of their own before the map is cleared.
    take_out(ui, *ui.container);
    detach(*ui.container);
    ui.floaters.clear();
    ui.container = &make_frame(ui, moved ? ui.hud : ui.world, container_code, FrameKind::plain,
                               {0, 0, 1280, 720});
    for (const auto& [agent, spec] : ui.specs) make_nameplate(ui, agent, spec);
}

uint32_t ui_root_id() {
    return changing("ui_root_id").root->id;
}

uint32_t ui_container_id() {
    return changing("ui_container_id").container->id;
}

uint32_t ui_floater_id(uint32_t agent) {
    GameUi& ui = changing("ui_floater_id");
    auto found = ui.floaters.find(agent);
    // 0 is free to mean none, as no frame has that id.
    return found != ui.floaters.end() ? found->second->id : 0;
}

uint32_t ui_name_control_id(uint32_t agent) {
    GameUi& ui = changing("ui_name_control_id");
    auto found = ui.floaters.find(agent);
    UiFrame* control = found != ui.floaters.end() ? name_control_of(*found->second) : nullptr;
    return control != nullptr ? control->id : 0;
}

uint32_t ui_add_frame(uint32_t parent_id, uint32_t code) {
    GameUi& ui = changing("ui_add_frame");
    std::lock_guard hold(ui.lock);
    UiFrame& parent = frame_by_id(ui, parent_id, "ui_add_frame");
    // The new frame takes over the parent's rectangle and goes to the end of its list.
    return make_frame(ui, &parent, code, FrameKind::plain, rect_of(parent)).id;
}

uint32_t ui_add_looping_frame(uint32_t parent_id, uint32_t code, uint32_t children) {
    GameUi& ui = changing("ui_add_looping_frame");
    std::lock_guard hold(ui.lock);
    UiFrame& parent = frame_by_id(ui, parent_id, "ui_add_looping_frame");
    if (children == 0) ui_fault("ui_add_looping_frame: a frame in its own list is one child");
    // Its sibling link, which ends the parent's list, ends its own list too.
    UiFrame& looping = make_frame(ui, &parent, code, FrameKind::plain, rect_of(parent));
    // children includes the frame itself. With 3, the list holds code + 1, code + 2 and then the
    // frame; with 1, only the frame.
    for (uint32_t i = 1; i < children; ++i)
        make_frame(ui, &looping, code + i, FrameKind::plain, rect_of(looping));
    UiNode& list = looping.relation;
    if (ends(list.first_child))
        list.first_child = &list;
    else
        list.last_child->next = &list;
    list.last_child = &list;
    return looping.id;
}

// The frame and its children keep their ids and textures and are not gone; ui_attach_frame can put
// them back.
void ui_detach_frame(uint32_t frame_id) {
    GameUi& ui = changing("ui_detach_frame");
    std::lock_guard hold(ui.lock);
    detach(frame_by_id(ui, frame_id, "ui_detach_frame"));
}

void ui_attach_frame(uint32_t frame_id, uint32_t parent_id) {
    GameUi& ui = changing("ui_attach_frame");
    std::lock_guard hold(ui.lock);
    UiFrame& frame = frame_by_id(ui, frame_id, "ui_attach_frame");
    detach(frame);
    // The frame joins the end of the new parent's list with its rectangle unchanged.
    attach(frame, frame_by_id(ui, parent_id, "ui_attach_frame"));
}

void ui_set_handler_entry(uint32_t frame_id, uint32_t index, UiHandlerKind kind,
                          uint32_t object_frame_id, uint32_t object_agent) {
    GameUi& ui = changing("ui_set_handler_entry");
    std::lock_guard hold(ui.lock);
    UiFrame& frame = frame_by_id(ui, frame_id, "ui_set_handler_entry");
    // Entry 3 would overlay the handler count at 0x268, and nothing is laid out beyond entry 4.
    if (index == 3 || index > 4)
        ui_fault(fmt::format("ui_set_handler_entry: no room for entry {}", index));
    HandlerSlot& slot = index < 3 ? frame.handlers[index] : frame.fifth;
    // Frame id 0 asks for an entry without an object. The handler count is not touched;
    // ui_set_handler_count sets it separately.
    const void* object =
        object_frame_id != 0 ? &make_object(ui, object_frame_id, object_agent) : nullptr;
    slot = {handler_address(ui, kind), object, 0};
}

void ui_set_handler_count(uint32_t frame_id, uint32_t count) {
    GameUi& ui = changing("ui_set_handler_count");
    std::lock_guard hold(ui.lock);
    frame_by_id(ui, frame_id, "ui_set_handler_count").handler_count = count;
}

void ui_set_record_agent(uint32_t agent, uint32_t record_agent) {
    GameUi& ui = changing("ui_set_record_agent");
    std::lock_guard hold(ui.lock);
    auto found = ui.floaters.find(agent);
    if (found == ui.floaters.end()) return;
    // Entry 1 must still hold the object make_nameplate put there. Only the record changes; the
    // floater's code and its key in floaters keep the old agent, so the two disagree afterwards.
    const auto* object = static_cast<const FloaterObject*>(found->second->handlers[1].object);
    const_cast<AgentRecord*>(object->agent)->agent = record_agent;
}

void ui_fail_textures(bool fail) {
    GameUi& ui = changing("ui_fail_textures");
    std::lock_guard hold(ui.lock);
    // Applies to make_texture only, until it is set back; make_texture_data goes on working.
    ui.fail_textures = fail;
}

std::vector<NameplateView> ui_nameplates() {
    std::vector<NameplateView> views;
    // Taken before ui->lock and held to the end: it keeps the state from being deleted, while the
    // inner lock keeps the tree from changing.
    std::lock_guard running(ui_lock);
    GameUi* ui = current.load(std::memory_order_acquire);
    if (ui == nullptr) return views;
    std::lock_guard hold(ui->lock);
    for (const auto& [agent, floater] : ui->floaters) {
        NameplateView view;
        view.agent = agent;
        UiFrame* control = name_control_of(*floater);
        if (control == nullptr) continue;
        view.name_control = rect_of(*control);
        for_each_child(*control, [&](UiFrame& child) {
            if (child.state->kind == FrameKind::name_text) {
                view.name = child.state->name;
                view.name_shown = (child.flags & hidden) == 0;
                view.name_text = rect_of(child);
            } else if (child.state->kind == FrameKind::icon) {
                IconView icon;
                icon.frame_id = child.id;
                icon.shown = (child.flags & hidden) == 0;
                icon.placed = child.state->placed;
                icon.rect = rect_of(child);
                if (const CountedObject* texture = child.state->texture) {
                    icon.texture = texture->serial;
                    icon.texture_width = texture->width;
                    icon.texture_height = texture->height;
                    // Shares ownership of the pixels, so the view stays usable after the texture
                    // is destroyed or the game has stopped.
                    icon.texels = texture->texels->bgra;
                }
                view.icons.push_back(std::move(icon));
            }
        });
        views.push_back(std::move(view));
    }
    return views;
}

UiCounts ui_counts() {
    UiCounts counts;
    std::lock_guard running(ui_lock);
    GameUi* ui = current.load(std::memory_order_acquire);
    if (ui == nullptr) return counts;
    // The counters are read one after another while the game may go on, so they need not belong to
    // the same moment. Without a game the result is a fresh UiCounts.
    counts.create_frame = ui->create_frame.load();
    counts.child_by_code = ui->child_by_code.load();
    counts.image_messages = ui->image_messages.load();
    counts.set_rect = ui->set_rect.load();
    counts.set_visible = ui->set_visible.load();
    counts.texture_data = ui->texture_data.load();
    counts.textures = ui->textures.load();
    counts.stale_ids = ui->stale_ids.load();
    counts.live_texture_data = ui->live_texture_data.load();
    counts.live_textures = ui->live_textures.load();
    return counts;
}

} // namespace standin
