import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The relay settings sheet: the signaling server's address, its access key (never shown) and an
// optional certificate pin. "저장" is enabled only for a valid profile of the trimmed fields.
Rectangle {
    id: sheet
    objectName: "relaySettingsSheet"
    readonly property var setup: dashboard.setup
    width: Math.min(495, parent ? parent.width - 40 : 495)
    height: form.implicitHeight + 44
    radius: 13
    color: "white"
    border.color: dashboard.border

    ColumnLayout {
        id: form
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 22 }
        spacing: 10

        TextField {
            objectName: "relayEndpoint"
            Layout.fillWidth: true
            placeholderText: sheet.setup.texts.endpointPrompt
            text: sheet.setup.sheetEndpoint
            onTextEdited: sheet.setup.sheetEndpoint = text
            onAccepted: if (sheet.setup.sheetCanSave) sheet.setup.sheetSave()
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
        }
        TextField {
            objectName: "relayAccessKey"
            Layout.fillWidth: true
            placeholderText: sheet.setup.texts.accessKeyPrompt
            echoMode: TextInput.Password
            passwordMaskDelay: 0
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
            text: sheet.setup.sheetAccessKey
            onTextEdited: sheet.setup.sheetAccessKey = text
            onAccepted: if (sheet.setup.sheetCanSave) sheet.setup.sheetSave()
        }
        TextField {
            objectName: "relayPin"
            Layout.fillWidth: true
            placeholderText: sheet.setup.texts.pinPrompt
            text: sheet.setup.sheetPin
            onTextEdited: sheet.setup.sheetPin = text
            onAccepted: if (sheet.setup.sheetCanSave) sheet.setup.sheetSave()
            inputMethodHints: Qt.ImhNoAutoUppercase
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "relayOff"
                text: sheet.setup.texts.relayOff
                palette.buttonText: dashboard.red
                onClicked: sheet.setup.sheetOff()
            }
            Button {
                objectName: "relayDefault"
                visible: sheet.setup.defaultServerOffered
                text: sheet.setup.texts.defaultServer
                onClicked: sheet.setup.sheetDefault()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "relayCancel"
                text: sheet.setup.texts.cancel
                onClicked: sheet.setup.sheetCancel()
            }
            Button {
                id: save
                objectName: "relaySave"
                text: sheet.setup.texts.save
                enabled: sheet.setup.sheetCanSave
                onClicked: sheet.setup.sheetSave()
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: save.text
                    color: "white"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 64; implicitHeight: 30
                    radius: 6
                    color: dashboard.tint
                    opacity: save.enabled ? 1 : 0.35
                }
            }
        }
    }
    // A click on the sheet itself does not reach the scrim behind it, which dismisses.
    MouseArea { anchors.fill: parent; z: -1 }
}
