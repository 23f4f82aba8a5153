// The game's boundary, which its inner folder may include.
#pragma once
