#pragma once

// How a photo fills a rectangle: whole inside it, or covering it and cropped.
enum class PhotoContentMode {
    Fit,
    Fill,
};
