#pragma once
// Symbol visibility of libVyrGame.so. Plug-ins are built with hidden visibility, so every class and
// function they reach in the game library carries this mark.

#define VYR_GAME_API __attribute__((visibility("default")))
