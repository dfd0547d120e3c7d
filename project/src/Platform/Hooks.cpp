/*
 * Maps a small read-only image of virtual tables and call sites, each hook point an 8-byte
 * function pointer, and lets callers find and swap those pointers. GetImage builds it on first
 * use, after which the layout stays fixed. A caller turns an ID into an address and hands it to a
 * Patch function, which checks it against the layout before PatchWord lifts the page protection
 * and stores. Patches, resets and the refusal switch share patchMutex; reads skip it and rely on
 * atomic words.
 */
#include "Platform/Hooks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace Host {
namespace {

[[noreturn]] void UnusedVirtualSlot() { std::abort(); }

// A table must fit in one page at 8 bytes per slot; the largest here, 200 slots, takes 1600 bytes.
struct Table {
  std::uint64_t id;
  std::size_t slotCount;
  std::size_t gameSlot;      // the one slot with a game function; the others trap
  std::uintptr_t gameFunction;
  std::uintptr_t address = 0;
};

struct CallSite {
  std::uint64_t functionID;
  std::size_t offset;
  std::uintptr_t gameFunction;
  std::uintptr_t functionAddress = 0;
  std::uintptr_t callAddress = 0;  // 8-aligned: functionAddress + offset
};

// One page per table and per function, so the unprotect switch can single out one of them.
struct Image {
  std::uintptr_t base = 0;
  std::size_t size = 0;
  std::size_t pageSize = 0;
  std::array<Table, 4> tables{{
      {Game::kPlayerCameraVtableID, 8, Game::kPerformInputProcessingSlot,
       FunctionAddress(&Game::GameFunctions::PerformInputProcessing)},
      {Game::kScriptMachineVtableID, 16, Game::kDropAllRunningDataSlot,
       FunctionAddress(&Game::GameFunctions::DropAllRunningData)},
      {Game::kEyeTrackingVtableID, 8, Game::kPerspectiveSwitchSlot,
       FunctionAddress(&Game::GameFunctions::HandlePlayerPerspectiveSwitch)},
      {Game::kActorVtableID, 200, Game::kSet3DSlot, FunctionAddress(&Game::GameFunctions::Set3D)},
  }};
  std::array<CallSite, 4> calls{{
      {Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset,
       FunctionAddress(&Game::GameFunctions::UpdateAnimationGraphManager)},
      {Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset, FunctionAddress(&Game::GameFunctions::UpdateBlinking)},
      {Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset, FunctionAddress(&Game::GameFunctions::UpdateFace)},
      {Game::kScriptSetupID, Game::kScriptSetupOffset, FunctionAddress(&Game::GameFunctions::ScriptMachineSetup)},
  }};
  std::mutex patchMutex;
  // Start addresses of pages, not hook addresses; guarded by patchMutex.
  std::set<std::uintptr_t> refusedPages;
};

std::uintptr_t* Word(std::uintptr_t address) { return reinterpret_cast<std::uintptr_t*>(address); }

// Acquire pairs with the release in StoreWord: a thread that sees a new pointer also sees what the
// patching thread wrote before storing it. The address must be 8-aligned for atomic_ref.
std::uintptr_t LoadWord(std::uintptr_t address) noexcept {
  return std::atomic_ref<std::uintptr_t>(*Word(address)).load(std::memory_order_acquire);
}
void StoreWord(std::uintptr_t address, std::uintptr_t value) noexcept {
  std::atomic_ref<std::uintptr_t>(*Word(address)).store(value, std::memory_order_release);
}

// Call with the image writable.
void WriteGameFunctions(Image& image) {
  // Every slot gets a valid function, so a call through an unused one aborts instead of jumping to
  // filler bytes.
  for (const Table& t : image.tables)
    for (std::size_t slot = 0; slot < t.slotCount; ++slot)
      StoreWord(t.address + 8 * slot, slot == t.gameSlot ? t.gameFunction : FunctionAddress(&UnusedVirtualSlot));
  for (const CallSite& c : image.calls) StoreWord(c.callAddress, c.gameFunction);
}

Image* CreateImage() {
  auto* image = new Image();
  image->pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Page 0 holds the marker, then 4 tables and 4 call sites take a page each: 9 pages, 36864 bytes
  // if a page is 4096.
  const std::size_t pages = 1 + image->tables.size() + image->calls.size();
  image->size = pages * image->pageSize;
  void* memory = mmap(nullptr, image->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();  // no game without its image
  image->base = reinterpret_cast<std::uintptr_t>(memory);
  std::memset(memory, 0xCC, image->size);  // "code" that is never run
  std::memcpy(memory, "VYRGAME", 8);

  std::size_t page = 1;
  for (Table& t : image->tables) t.address = image->base + image->pageSize * page++;
  for (CallSite& c : image->calls) {
    const std::uintptr_t pageStart = image->base + image->pageSize * page++;
    // Rounds up to a multiple of 8, keeping the function at least 16 bytes into its page. Offset
    // 0x61 (97) gives (97 + 23) & ~7 = 120, so the call is at pageStart + 120 and the function at
    // pageStart + 23.
    c.callAddress = pageStart + ((c.offset + 16 + 7) & ~std::size_t{7});
    c.functionAddress = c.callAddress - c.offset;
  }
  WriteGameFunctions(*image);
  if (mprotect(memory, image->size, PROT_READ) != 0) std::abort();
  return image;
}

Image& GetImage() {
  // Initialised once even when first callers race; the image is never freed, so it stays usable
  // during process exit.
  static Image* image = CreateImage();
  return *image;
}

// Accepts only the exact start of a slot: in an 8-slot table, byte offsets 0, 8 and so on to 56
// match, 12 and 64 do not.
const Table* FindTableOfSlot(const Image& image, std::uintptr_t address) noexcept {
  for (const Table& t : image.tables)
    if (address >= t.address && address < t.address + 8 * t.slotCount && (address - t.address) % 8 == 0) return &t;
  return nullptr;
}

const CallSite* FindCallSite(const Image& image, std::uintptr_t address) noexcept {
  for (const CallSite& c : image.calls)
    if (address == c.callAddress) return &c;
  return nullptr;
}

bool PatchWord(Image& image, std::uintptr_t address, std::uintptr_t value, std::uintptr_t* previous) {
  const std::uintptr_t page = address & ~(image.pageSize - 1);
  std::lock_guard lock(image.patchMutex);  // two patches of one page must not race on its protection
  if (image.refusedPages.count(page)) return false;
  void* pagePtr = reinterpret_cast<void*>(page);
  // The page stays readable while it is writable, so threads that read hook points without the
  // lock do not fault.
  if (mprotect(pagePtr, image.pageSize, PROT_READ | PROT_WRITE) != 0) return false;
  // Load and store share one lock hold, so successive patches of a word each receive the value
  // they replaced and hooks can chain.
  const std::uintptr_t old = LoadWord(address);
  StoreWord(address, value);
  mprotect(pagePtr, image.pageSize, PROT_READ);
  if (previous) *previous = old;
  return true;
}

}  // namespace

std::uintptr_t GetGameModuleBase() noexcept { return GetImage().base; }
std::size_t GetGameModuleSize() noexcept { return GetImage().size; }

std::uintptr_t GetAddressOfID(std::uint64_t id) noexcept {
  const Image& image = GetImage();
  for (const Table& t : image.tables)
    if (t.id == id) return t.address;
  for (const CallSite& c : image.calls)
    if (c.functionID == id) return c.functionAddress;
  return 0;
}

std::uintptr_t GetVirtualSlotAddress(std::uint64_t tableID, std::size_t slot) noexcept {
  for (const Table& t : GetImage().tables)
    if (t.id == tableID) return slot < t.slotCount ? t.address + 8 * slot : 0;
  return 0;
}

std::uintptr_t GetCallSiteAddress(std::uint64_t functionID, std::size_t offset) noexcept {
  for (const CallSite& c : GetImage().calls)
    if (c.functionID == functionID && c.offset == offset) return c.callAddress;
  return 0;
}

bool PatchVirtualSlot(std::uintptr_t slotAddress, std::uintptr_t function, std::uintptr_t* previous) {
  Image& image = GetImage();
  if (!FindTableOfSlot(image, slotAddress)) return false;
  return PatchWord(image, slotAddress, function, previous);
}

bool PatchCallSite(std::uintptr_t callAddress, std::uintptr_t target, std::uintptr_t* previous) {
  Image& image = GetImage();
  if (!FindCallSite(image, callAddress)) return false;
  return PatchWord(image, callAddress, target, previous);
}

std::uintptr_t ReadHookPoint(std::uintptr_t address) noexcept {
  const Image& image = GetImage();
  // Checked before the load, so an address that is no hook point yields 0 and is not dereferenced.
  if (!FindTableOfSlot(image, address) && !FindCallSite(image, address)) return 0;
  return LoadWord(address);
}

void SetUnprotectRefused(std::uintptr_t address, bool refused) {
  Image& image = GetImage();
  // A table has a page to itself, so refusing one slot refuses the whole table.
  const std::uintptr_t page = address & ~(image.pageSize - 1);
  std::lock_guard lock(image.patchMutex);
  if (refused)
    image.refusedPages.insert(page);
  else
    image.refusedPages.erase(page);
}

void ResetHookPoints() {
  Image& image = GetImage();
  std::lock_guard lock(image.patchMutex);
  void* memory = reinterpret_cast<void*>(image.base);
  // Unprotects the whole image without consulting refusedPages, so pages marked as refused are
  // restored too.
  if (mprotect(memory, image.size, PROT_READ | PROT_WRITE) != 0) std::abort();
  WriteGameFunctions(image);
  mprotect(memory, image.size, PROT_READ);
  image.refusedPages.clear();
}

}  // namespace Host
