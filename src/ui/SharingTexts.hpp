/*
 * Holds the fixed wording of the sharing and registration cards, apart from the code that picks
 * and joins it. The names tell where a piece goes: a prefix stands before the value, a suffix
 * after it, and a middle piece between two values. Spaces belong to the pieces, because the
 * joining code adds none. The pieces are plain character pointers, so at least one std::string
 * must take part in each join.
 */
#pragma once

// The texts of the approval card, the source picker, the sharing card and the registration card, byte
// for byte. A text that names a device, display or panel is its value joined with these pieces.

namespace quendrift::texts::sharing {

// The approval card's messages.
inline constexpr const char* pairingMessageSuffix = "의 이 컴퓨터 등록을 승인할까요?";
inline constexpr const char* wideNewMiddle = " 와이드 화면을 새로 만들고 ";
// Follows the device name directly, both when a wide display is created and when its mode changes,
// so an edit affects both messages.
inline constexpr const char* wideFullControlSuffix = "에 화면 전체와 입력 제어를 허용할까요?";
// These three pieces enclose the display name and its mode: device Pad, display Desk and mode A
// give "Pad에 Desk (A) 화면 …".
inline constexpr const char* wideExistingPrefix = "에 ";
inline constexpr const char* wideExistingOpen = " (";
inline constexpr const char* wideExistingClose = ") 화면 전체와 입력 제어를 허용할까요?";
// Placed after the display name, the old mode and the new mode in that order; the device name
// follows the third piece.
inline constexpr const char* wideChangeFrom = "을 ";
inline constexpr const char* wideChangeTo = "에서 ";
inline constexpr const char* wideChangeThen = "로 바꾸고 ";
inline constexpr const char* additionalMiddle = "에서 공유하고 조작할 ";
inline constexpr const char* additionalSuffix = "을 선택하세요.";
inline constexpr const char* primarySuffix = "에 선택한 화면과 입력 제어를 허용할까요?";
inline constexpr const char* pairingCaption =
    "자동 연결을 허용하면 이 기기에서 컴퓨터 주 화면을 바로 보고 조작할 수 있습니다.";
// Encloses the label of the remembered sound; the space at the end separates the label from the
// sentence.
inline constexpr const char* rememberedPrefix = "이 기기에 저장된 승인으로 ";
inline constexpr const char* rememberedSuffix = "가 함께 전달됩니다.";

// The approval card's buttons.
inline constexpr const char* deny = "거절";
inline constexpr const char* registerOnly = "등록만";
// Names both effects, registration and automatic connection, because this button also sets
// automaticPrimary.
inline constexpr const char* registerAndConnect = "등록 및 자동 연결 허용";
inline constexpr const char* approveShare = "화면 공유 승인";
inline constexpr const char* appSoundCaptionSuffix = "의 다른 창에서 나는 소리도 포함됩니다.";
inline constexpr const char* shareWithAppSound = "화면과 앱 소리 공유";
inline constexpr const char* rememberAppSound = "이 기기에 앱 소리 항상 허용";
inline constexpr const char* systemSoundCaption = "컴퓨터 전체 소리에는 앱 소리와 알림음이 포함됩니다.";
inline constexpr const char* shareWithSystemSound = "화면과 컴퓨터 전체 소리 공유";
inline constexpr const char* rememberSystemSound = "이 기기에 컴퓨터 전체 소리 항상 허용";

// The source picker.
inline constexpr const char* pickerTitle = "공유 대상";
inline constexpr const char* pickerPlaceholder = "화면 또는 앱 창 선택";
inline constexpr const char* refreshSources = "공유 대상 새로고침";

// The sharing card's rows.
inline constexpr const char* panelSeparator = " · ";
// Chosen by the panel's publishing flag; any panel not yet publishing shows the text below.
inline constexpr const char* publishing = "공유 중";
inline constexpr const char* connecting = "연결 중";
inline constexpr const char* systemSound = "컴퓨터 전체 소리";
inline constexpr const char* stopRememberedSound = "이 기기의 소리 자동 공유 해제";
inline constexpr const char* stopSystemSound = "컴퓨터 전체 소리 공유 끄기";
inline constexpr const char* stopAppSoundSuffix = " 앱 소리 공유 끄기";
inline constexpr const char* browserShare = "브라우저 공유";
// Begins with a space because the panel label stands before it, unlike the form above, which
// stands alone.
inline constexpr const char* browserShareSuffix = " 브라우저 공유";
inline constexpr const char* preapprovePanel = "이 화면 사전 승인";
inline constexpr const char* preapprovePanelSuffix = " 사전 승인";
// The compiler joins the two literals into one text, so the space that ends the first is the only
// gap between the sentences.
inline constexpr const char* preapprovePanelHelp =
    "이 기기가 같은 화면에 다시 연결하도록 허용합니다. 잠금 시 공유가 끝납니다. 같은 가상 화면이 살아 있으면 "
    "잠금 해제 후 새로 연결할 수 있습니다.";
inline constexpr const char* stopPanel = "종료";
inline constexpr const char* stopPanelSuffix = " 공유 종료";

// The registration card.
inline constexpr const char* qrLabel = "페어링 QR";
inline constexpr const char* qrHeadline = "QR 스캔 또는 코드 붙여넣기";
// The two minutes are only wording here; a change to the ticket's lifetime needs a change to this
// text too.
inline constexpr const char* qrValidity = "코드는 2분간 유효합니다. 두 기기에서 등록을 승인하세요.";
inline constexpr const char* copyLink = "페어링 코드 복사";
inline constexpr const char* copied = "복사됨";
inline constexpr const char* closeQr = "닫기";
inline constexpr const char* sameNetwork = "같은 Wi-Fi 또는 Ethernet에서 연결";
inline constexpr const char* createQr = "페어링 QR 만들기";
inline constexpr const char* preapproveSelected = "선택한 화면 사전 승인";
inline constexpr const char* repreapproveSelected = "선택한 화면 다시 사전 승인";
inline constexpr const char* revokePreapproval = "사전 승인 해제";
inline constexpr const char* unregister = "등록 해제";
inline constexpr const char* automaticPrefix = "자동 연결 · ";
inline constexpr const char* automaticMainScreen = "컴퓨터 주 화면";
// Closes the status that automaticPrefix opens when a preferred source is approved: for Desk it
// reads "자동 연결 · Desk 우선 · …". Without one, automaticMainScreen follows the prefix instead.
inline constexpr const char* automaticPreferredSuffix = " 우선 · 연결할 수 없으면 주 화면";
inline constexpr const char* needsReapprovalPrefix = "사전 승인 갱신 필요 · ";
inline constexpr const char* approvedPrefix = "자동 승인 대상 · ";
inline constexpr const char* rememberSystemSoundAlways = "컴퓨터 전체 소리 항상 허용";
inline constexpr const char* autoplayPrefix = "자동 재생 · ";
inline constexpr const char* revokeRememberedSound = "소리 자동 공유 해제";
inline constexpr const char* preapprovedPanelsNote =
    "잠금 중에는 공유할 수 없습니다. Agent를 끝내거나 승인한 가상 화면이 바뀌면 다시 승인하세요.";
inline constexpr const char* endsOnLock = "잠금 시 해제";
// Joined to the panel label, so the rows of one device can be told apart.
inline constexpr const char* revokePanelSuffix = " 사전 승인 해제";

}  // namespace quendrift::texts::sharing
