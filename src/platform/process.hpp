// PLACEHOLDER: replaced by the process layer.
#pragma once
namespace platform { class ChildProcess {}; }
