// PLACEHOLDER: replaced by the download engine.
#pragma once
namespace updater { class Updater {}; }
