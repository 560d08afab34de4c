import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "설정": local network discovery, the signaling (WebRTC) state, the login item and, while both are
// granted, the permission rows; behind a disclosure that starts closed.
Card {
    id: card
    property string card
    objectName: "settingsCard"
    readonly property var setup: dashboard.setup
    readonly property var model: setup.settings
    title: dashboard.cardTitle("settingsCard")
    icon: dashboard.cardIcon("settingsCard")

    Disclosure {
        objectName: "agent.settings"
        width: parent.width
        text: card.setup.texts.disclosure
        expanded: card.setup.settingsExpanded
        onToggled: card.setup.settingsExpanded = !card.setup.settingsExpanded
    }

    Column {
        objectName: "settingsContent"
        visible: card.setup.settingsExpanded
        width: parent.width
        topPadding: 10
        spacing: 12

        Column {
            width: parent.width
            spacing: 8
            Switch {
                objectName: "lanDiscoveryToggle"
                text: card.setup.texts.lanDiscovery
                checked: card.model.lanDiscovery
                onToggled: { card.setup.setLanDiscovery(checked); checked = Qt.binding(() => card.model.lanDiscovery) }
            }
            TextEdit {
                objectName: "lanDiscoveryLine"
                visible: card.model.lanLineVisible
                readOnly: true
                selectByMouse: card.model.lanLineSelectable
                text: card.model.lanLine
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        Rectangle { width: parent.width; height: 1; color: dashboard.border }
        Column {
            width: parent.width
            spacing: 9
            Label {
                textFormat: Text.PlainText
                text: card.setup.texts.externalNetwork
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: dashboard.primary
            }
            RowLayout {
                width: parent.width
                Label {
                    textFormat: Text.PlainText
                    objectName: "relayStatus"
                    text: card.model.relayStatus
                    color: dashboard.secondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "webrtcSettings"
                    text: card.setup.texts.webrtcSettings
                    onClicked: card.setup.openRelaySettings()
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: dashboard.border }
        RowLayout {
            width: parent.width
            Switch {
                objectName: "loginToggle"
                text: card.setup.texts.launchAtLogin
                font.pixelSize: 14
                checked: card.model.loginOn
                // The coordinator decides what a change does; the switch shows what it reads back.
                onToggled: { card.setup.toggleLogin(); checked = Qt.binding(() => card.model.loginOn) }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "loginItemSettings"
                visible: card.model.loginSettingsVisible
                text: card.setup.texts.loginItemSettings
                onClicked: card.setup.toggleLogin()
            }
        }
        Rectangle {
            visible: card.model.permissionsVisible
            width: parent.width; height: 1; color: dashboard.border
        }
        Column {
            objectName: "settingsPermissions"
            visible: card.model.permissionsVisible
            width: parent.width
            spacing: 8
            Label {
                textFormat: Text.PlainText
                text: card.setup.texts.permissionsSection
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: dashboard.primary
            }
            PermissionRows {}
        }
    }
}
