// PLACEHOLDER: replaced by the upload engine.
#pragma once
namespace uploader { class Uploader {}; }
