#pragma once

#include <QString>

namespace bench {

// A photo-like JPEG of about `megapixels` at 3:2 (smooth gradients with grain, as a camera
// gives), made once per run.
const QString& PhotoJpeg(int megapixels);

} // namespace bench
