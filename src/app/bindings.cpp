#include "app/bindings.hpp"

namespace app {

void bindOperations(bridge::BindingTable& t, App& a) {
    t.bind("GetPlatform", a, &App::GetPlatform);
    t.bind("IsDev", a, &App::IsDev);
    t.bind("GetDistServerURL", a, &App::GetDistServerURL);
    t.bind("SetDistServerURL", a, &App::SetDistServerURL);
    t.bind("SetInstallPath", a, &App::SetInstallPath);
    t.bind("SelectInstallPath", a, &App::SelectInstallPath);
    t.bind("WindowMinimise", a, &App::WindowMinimise);
    t.bind("WindowToggleMaximise", a, &App::WindowToggleMaximise);
    t.bind("WindowClose", a, &App::WindowClose);

    t.bind("GetInstallInfo", a, &App::GetInstallInfo);
    t.bind("LaunchGame", a, &App::LaunchGame);
    t.bind("IsGameRunning", a, &App::IsGameRunning);
    t.bind("ExitGame", a, &App::ExitGame);

    t.bind("CheckForUpdate", a, &App::CheckForUpdate);
    t.bind("StartDownload", a, &App::StartDownload);
    t.bind("CancelDownload", a, &App::CancelDownload);
    t.bind("DiscardDownload", a, &App::DiscardDownload);
    t.bind("VerifyGame", a, &App::VerifyGame);
    t.bind("RetryNow", a, &App::RetryNow);
    t.bind("GetTransferLimits", a, &App::GetTransferLimits);
    t.bind("SetTransferLimits", a, &App::SetTransferLimits);
    t.bind("GetChannels", a, &App::GetChannels);
    t.bind("SetChannel", a, &App::SetChannel);
    t.bind("GetReleases", a, &App::GetReleases);
    t.bind("MoveRelease", a, &App::MoveRelease);

    t.bind("SetAdminKey", a, &App::SetAdminKey);
    t.bind("IsAdmin", a, &App::IsAdmin);
    t.bind("UploadBuild", a, &App::UploadBuild);
    t.bind("CancelUpload", a, &App::CancelUpload);
    t.bind("SelectFile", a, &App::SelectFile);
    t.bind("SelectVersionFile", a, &App::SelectVersionFile);
    t.bind("GetVersionFilePath", a, &App::GetVersionFilePath);
    t.bind("ReadBuildVersion", a, &App::ReadBuildVersion);
    t.bind("DetectVersionFromZip", a, &App::DetectVersionFromZip);

    t.bind("GetLauncherVersion", a, &App::GetLauncherVersion);
    t.bind("CheckLauncherUpdate", a, &App::CheckLauncherUpdate);
    t.bind("ApplyLauncherUpdate", a, &App::ApplyLauncherUpdate);
    t.bind("RestartApp", a, &App::RestartApp);
}

}  // namespace app
