// The calibration board the multi-device estimate looks for: a ChArUco board of OpenCV's aruco
// module. Whoever shows the engine a board (a printed target, the emulator's scene) uses these.
#pragma once

namespace tuvo {
namespace board {

constexpr int SquaresX = 11;
constexpr int SquaresY = 8;
/// Edge of one chessboard square and of one marker, metres.
constexpr float SquareLength = 0.04f;
constexpr float MarkerLength = 0.03f;
/// OpenCV's predefined dictionary number: DICT_4X4_100.
constexpr int Dictionary = 1;
/// Board corners a view needs before its pose is solved.
constexpr int MinCorners = 6;

}  // namespace board
}  // namespace tuvo
