// What the emulated cameras' moving scene holds, as a device description names it.
#pragma once

#include <optional>
#include <string>

namespace zel {
namespace emulator {

/// What the cameras look at: the card before the wall (what tests measure against), the room: the
/// same wall and card, a box low on the left, a poster high on the right and a floor, or the bare
/// wall: one even grey, nothing before it, no feature a matcher could find.
enum class SceneLayout { Card, Room, BareWall };

/// The layout a description names ("card", "room" or "wall"); empty for another name.
inline std::optional<SceneLayout> sceneLayoutFromName(const std::string& name) {
    if(name == "card") return SceneLayout::Card;
    if(name == "room") return SceneLayout::Room;
    if(name == "wall") return SceneLayout::BareWall;
    return std::nullopt;
}

}  // namespace emulator
}  // namespace zel
