import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The request that waits for the user: what it asks, the decisions, and the sound that may go with a
// share. Return approves only while the approve button is enabled.
Card {
    id: card
    readonly property var request: sharing.request
    emphasized: true
    title: request.title || ""
    icon: dashboard.cardIcon("requestCard")

    Label {
        objectName: "requestMessage"
        width: parent.width
        text: card.request.message || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 15
        color: dashboard.primary
    }
    Label {
        textFormat: Text.PlainText
        objectName: "pairingCaption"
        visible: text !== ""
        width: parent.width
        text: card.request.pairingCaption || ""
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: dashboard.secondary
    }
    Label {
        objectName: "rememberedCaption"
        visible: text !== ""
        width: parent.width
        text: card.request.rememberedCaption || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: dashboard.secondary
    }
    Flow {
        objectName: "decisionRow"
        width: parent.width
        spacing: 8
        Repeater {
            model: card.request.decisions || []
            delegate: Loader {
                sourceComponent: modelData.id === "approve" ? approveButton : plainButton
                onLoaded: {
                    item.objectName = "decision-" + modelData.id
                    item.text = Qt.binding(() => modelData.text)
                    item.enabled = Qt.binding(() => modelData.enabled)
                    item.clicked.connect(() => sharing.decide(modelData.id))
                }
            }
        }
    }

    Label {
        objectName: "appSoundCaption"
        visible: card.request.appSound === true
        width: parent.width
        text: card.request.appSoundCaption || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: dashboard.secondary
    }
    Flow {
        objectName: "appSoundRow"
        visible: card.request.appSound === true
        width: parent.width
        spacing: 8
        Repeater {
            model: card.request.appSoundButtons || []
            delegate: SmallButton {
                objectName: "decision-" + modelData.id
                text: modelData.text
                enabled: modelData.enabled
                font.pixelSize: 13
                onClicked: sharing.decide(modelData.id)
            }
        }
    }
    Label {
        textFormat: Text.PlainText
        objectName: "systemSoundCaption"
        visible: card.request.systemSound === true
        width: parent.width
        text: card.request.systemSoundCaption || ""
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: dashboard.secondary
    }
    Flow {
        objectName: "systemSoundRow"
        visible: card.request.systemSound === true
        width: parent.width
        spacing: 8
        Repeater {
            model: card.request.systemSoundButtons || []
            delegate: SmallButton {
                objectName: "decision-" + modelData.id
                text: modelData.text
                enabled: modelData.enabled
                font.pixelSize: 13
                onClicked: sharing.decide(modelData.id)
            }
        }
    }

    // The window's default action; not while a prompt or the relay sheet lies over the card.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: card.visible && sharing.returnApproves && !dashboard.promptVisible && !dashboard.relaySettingsVisible
        onActivated: sharing.pressReturn()
    }

    Component {
        id: plainButton
        SmallButton { font.pixelSize: 13 }
    }
    Component {
        id: approveButton
        TintButton {}
    }
}
