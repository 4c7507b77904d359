#pragma once

// What an upload does with whatever holds its target's name on the server when the file is put
// in place.
enum class ExistingTarget {
    // Left alone: the file goes under the next free name beside it ("notes 2.txt").
    Keep,
    // The user chose to replace it.
    Replace,
};
