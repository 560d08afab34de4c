import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quendrift 1.0

// "기기 등록": the pairing offer as a QR code (or the row that makes one), then every registered device
// with its automatic connection, pre-approvals, remembered sound and away-readiness check.
Card {
    id: card
    objectName: "registrationCard"
    title: dashboard.cardTitle("registrationCard")
    icon: dashboard.cardIcon("registrationCard")
    readonly property bool qrShown: sharing.pairing.qr && qr.valid

    Row {
        objectName: "qrPanel"
        visible: card.qrShown
        width: parent.width
        spacing: 16
        Rectangle {
            width: 161; height: 161
            radius: 8
            color: "white"
            QrCode {
                id: qr
                objectName: "pairingQr"
                anchors.fill: parent
                anchors.margins: 8
                text: sharing.pairing.link
                Accessible.role: Accessible.Graphic
                Accessible.name: sharing.texts.qrLabel
            }
        }
        Column {
            width: parent.width - 161 - 16
            spacing: 10
            Label {
                textFormat: Text.PlainText
                text: sharing.texts.qrHeadline
                width: parent.width
                wrapMode: Text.Wrap
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: dashboard.primary
            }
            Label {
                textFormat: Text.PlainText
                text: sharing.texts.qrValidity
                width: parent.width
                wrapMode: Text.Wrap
                font.pixelSize: 15
                color: dashboard.secondary
            }
            Row {
                spacing: 8
                SmallButton {
                    objectName: "copyPairingLink"
                    text: sharing.pairing.copyText
                    font.pixelSize: 13
                    onClicked: sharing.copyPairingLink()
                }
                SmallButton {
                    objectName: "closeQr"
                    text: sharing.texts.closeQr
                    font.pixelSize: 13
                    onClicked: sharing.closeTicket()
                }
            }
        }
    }

    RowLayout {
        objectName: "createRow"
        visible: !card.qrShown
        width: parent.width
        Column {
            spacing: 5
            Label {
                textFormat: Text.PlainText
                text: sharing.texts.sameNetwork
                font.pixelSize: 15
                color: dashboard.primary
            }
            TextEdit {
                objectName: "lanAddress"
                visible: text !== ""
                text: sharing.pairing.address
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        Item { Layout.fillWidth: true }
        TintButton {
            objectName: "createQr"
            text: sharing.texts.createQr
            enabled: sharing.pairing.createEnabled
            onClicked: sharing.createTicket()
        }
    }

    Repeater {
        model: sharing.devices
        delegate: Column {
            id: block
            objectName: "deviceBlock"
            width: parent ? parent.width : 0
            spacing: 6
            Rectangle { width: parent.width; height: 1; color: dashboard.border }
            // The name and the buttons share a line while the whole name fits beside them; else the
            // buttons go under the name, which then has the whole line.
            GridLayout {
                width: parent.width
                columns: nameLine.implicitWidth + deviceButtons.implicitWidth + columnSpacing <= width ? 2 : 1
                rowSpacing: 4
                RowLayout {
                    id: nameLine
                    Layout.fillWidth: true
                    Image {
                        source: dashboard.icon("smartphone")
                        sourceSize: Qt.size(32, 32)
                        Layout.preferredWidth: 16; Layout.preferredHeight: 16
                    }
                    NameLabel {
                        id: deviceName
                        objectName: "deviceName"
                        text: modelData.name
                        font.pixelSize: 15
                        Layout.fillWidth: true
                        Layout.minimumWidth: 40
                    }
                }
                RowLayout {
                    id: deviceButtons
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                    SmallButton {
                        objectName: "devicePreapprove"
                        visible: modelData.preapproveButton
                        enabled: modelData.preapproveEnabled
                        text: modelData.preapproveText
                        font.pixelSize: 12
                        onClicked: sharing.preapprove(modelData.id)
                    }
                    SmallButton {
                        objectName: "deviceRevoke"
                        visible: modelData.revokeButton
                        text: sharing.texts.revokePreapproval
                        font.pixelSize: 12
                        onClicked: sharing.revokePreapproval(modelData.id)
                    }
                    SmallButton {
                        objectName: "deviceUnregister"
                        text: sharing.texts.unregister
                        font.pixelSize: 12
                        onClicked: dashboard.askRemoveDevice(modelData.id)
                    }
                }
            }
            Label {
                objectName: "deviceStatus"
                visible: text !== ""
                width: parent.width
                text: modelData.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: dashboard.secondary
            }
            Row {
                spacing: 8
                SmallButton {
                    objectName: "deviceRememberSound"
                    visible: !modelData.remembered
                    text: sharing.texts.rememberSystemSound
                    font.pixelSize: 12
                    onClicked: dashboard.askRememberSystemAudio(modelData.id)
                }
                Label {
                    objectName: "deviceRememberedSound"
                    visible: modelData.remembered
                    text: modelData.rememberedText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: dashboard.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                SmallButton {
                    objectName: "deviceRevokeSound"
                    visible: modelData.remembered
                    text: sharing.texts.revokeRememberedSound
                    font.pixelSize: 12
                    onClicked: sharing.revokeRememberedAudio(modelData.id)
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "preapprovedPanelsNote"
                visible: modelData.panels.length > 0
                width: parent.width
                text: sharing.texts.preapprovedPanelsNote
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: dashboard.secondary
            }
            Repeater {
                model: modelData.panels
                delegate: RowLayout {
                    objectName: "preapprovedPanel"
                    width: block.width
                    Label {
                        text: modelData.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: dashboard.primary
                        Layout.fillWidth: !lock.visible
                    }
                    Label {
                        textFormat: Text.PlainText
                        id: lock
                        objectName: "endsOnLock"
                        visible: modelData.endsOnLock
                        text: sharing.texts.endsOnLock
                        font.pixelSize: 12
                        color: dashboard.secondary
                        Layout.fillWidth: true
                    }
                    SmallButton {
                        objectName: "revokePreapprovedPanel"
                        text: sharing.texts.revokePreapproval
                        font.pixelSize: 12
                        Accessible.name: modelData.revokeLabel
                        onClicked: sharing.revokeWorkspacePreapproval(modelData.id)
                    }
                }
            }
            // What this device finds if it connects while the user is away.
            AwayReadiness { deviceID: modelData.id }
        }
    }
}
