import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "화면 공유 중": the device served, then one row per shared panel with its sound, browser,
// pre-approval and stop controls.
Card {
    id: card
    objectName: "sharingCard"
    visible: dashboard.sharingVisible
    title: dashboard.cardTitle("activeSharing")
    icon: dashboard.cardIcon("activeSharing")

    Label {
        objectName: "sharingName"
        text: dashboard.sharingName
        textFormat: Text.PlainText
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: dashboard.primary
    }
    Repeater {
        model: sharing.rows
        // The name and the controls share a line while the whole name fits beside them; else the
        // controls go under the name, which then has the whole line.
        delegate: GridLayout {
            objectName: "panelRow"
            width: parent ? parent.width : 0
            columns: panelText.implicitWidth + controls.implicitWidth + columnSpacing <= width ? 2 : 1
            columnSpacing: 8
            rowSpacing: 4
            NameLabel {
                id: panelText
                objectName: "panelText"
                text: modelData.text
                font.pixelSize: 15
                Layout.fillWidth: true
                Layout.minimumWidth: 40
            }
            RowLayout {
                id: controls
                spacing: 8
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                Label {
                    textFormat: Text.PlainText
                    objectName: "panelStatus"
                    text: modelData.status
                    font.pixelSize: 12
                    color: dashboard.secondary
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "panelSystemSound"
                    visible: modelData.systemSoundText
                    text: sharing.texts.systemSound
                    font.pixelSize: 12
                    color: dashboard.secondary
                }
                SmallButton {
                    objectName: "panelSound"
                    visible: modelData.soundButton
                    icon.source: dashboard.icon("speaker.wave.2")
                    icon.width: 16; icon.height: 16
                    display: AbstractButton.IconOnly
                    Accessible.name: modelData.soundTitle
                    ToolTip.visible: hovered
                    ToolTip.text: modelData.soundTitle
                    onClicked: sharing.stopAppAudio(modelData.panel)
                }
                SmallButton {
                    objectName: "panelBrowser"
                    visible: modelData.browserButton
                    enabled: modelData.browserEnabled
                    text: sharing.texts.browserShare
                    font.pixelSize: 12
                    Accessible.name: modelData.browserLabel
                    onClicked: sharing.previewBrowserPanel(modelData.panel)
                }
                SmallButton {
                    objectName: "panelPreapprove"
                    visible: modelData.preapproveButton
                    text: sharing.texts.preapprovePanel
                    font.pixelSize: 12
                    Accessible.name: modelData.preapproveLabel
                    ToolTip.visible: hovered
                    ToolTip.text: sharing.texts.preapprovePanelHelp
                    ToolTip.delay: 500
                    onClicked: sharing.setWorkspacePreapproval(modelData.panel)
                }
                SmallButton {
                    id: stop
                    objectName: "panelStop"
                    visible: modelData.stopButton
                    text: sharing.texts.stopPanel
                    font.pixelSize: 12
                    Accessible.name: modelData.stopLabel
                    destructive: true
                    onClicked: sharing.stopPanel(modelData.panel)
                }
            }
        }
    }
}
