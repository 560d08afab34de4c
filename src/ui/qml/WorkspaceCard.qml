import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The computer's workspace: the agent's virtual displays with their state and modes, adding, saving and
// restoring them, the progress of the running job, and its outcome.
Card {
    id: card
    property string card
    objectName: "workspaceCard"
    readonly property var workspace: dashboard.workspace
    readonly property var model: workspace.card
    readonly property var t: workspace.texts
    readonly property color orange: "#ff9500"
    title: dashboard.cardTitle("workspaceCard")
    icon: dashboard.cardIcon("workspaceCard")

    Label {
        textFormat: Text.PlainText
        objectName: "workspaceUnsupported"
        visible: !card.model.supported
        text: card.t.unsupported
        font.pixelSize: 14
        color: dashboard.secondary
    }

    Column {
        visible: card.model.supported
        width: parent.width
        spacing: 8

        Label {
            textFormat: Text.PlainText
            width: parent.width
            text: card.t.intro
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: dashboard.secondary
        }
        RowLayout {
            objectName: "physicalDisplayStatus"
            width: parent.width
            spacing: 8
            BusyIndicator {
                visible: card.model.physicalKind === "reading"
                implicitWidth: 16; implicitHeight: 16
                running: visible
            }
            Label {
                textFormat: Text.PlainText
                objectName: "physicalDisplayText"
                Layout.fillWidth: true
                text: (card.model.physicalKind === "mirrored" ? "⚠ " : "") + card.model.physicalText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: card.model.physicalWarning ? card.orange : dashboard.secondary
            }
            Button {
                objectName: "physicalChoose"
                visible: card.model.physicalChooseVisible
                text: card.t.physicalChoose
                onClicked: card.workspace.choosePhysical()
            }
            Button {
                objectName: "physicalRecheck"
                visible: card.model.physicalKind === "unavailable"
                text: card.t.physicalRecheck
                onClicked: card.workspace.recheckPhysical()
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "workspaceAvailability"
            visible: card.model.availabilityVisible
            text: card.model.availability
            font.pixelSize: 12
            color: dashboard.secondary
        }

        Repeater {
            model: card.model.rows
            delegate: RowLayout {
                id: row
                required property var modelData
                required property int index
                objectName: "workspaceRow" + index
                width: parent ? parent.width : 0
                enabled: modelData.enabled
                Column {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { textFormat: Text.PlainText; text: row.modelData.name; font.pixelSize: 14; font.weight: Font.Medium; color: dashboard.primary }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "workspaceRowCaption"
                        width: parent.width
                        text: row.modelData.caption
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: row.modelData.captionWarning ? card.orange : dashboard.secondary
                    }
                }
                Button {
                    objectName: "workspaceRetry"
                    visible: row.modelData.retryVisible
                    text: card.t.retry
                    Accessible.name: row.modelData.name + " " + card.t.retry
                    onClicked: card.workspace.retry(row.modelData.id)
                }
                Button {
                    id: menuButton
                    objectName: "workspaceModeMenu"
                    visible: row.modelData.menuVisible
                    enabled: row.modelData.menuEnabled
                    text: card.t.modeMenu + " ▾"
                    Accessible.name: row.modelData.name + " " + card.t.modeMenu
                    ToolTip.visible: hovered
                    ToolTip.text: row.modelData.menuTooltip
                    onClicked: modeMenu.open()
                    Menu {
                        id: modeMenu
                        objectName: "workspaceModeMenuItems"
                        y: menuButton.height
                        Repeater {
                            model: row.modelData.menuItems
                            delegate: MenuItem {
                                id: modeItem
                                required property var modelData
                                objectName: "workspaceModeItem" + modelData.mode
                                text: modelData.label
                                enabled: modelData.enabled
                                contentItem: Label {
                                    textFormat: Text.PlainText
                                    text: modeItem.text
                                    font: modeItem.font
                                    color: modeItem.enabled ? modeItem.palette.windowText : modeItem.palette.mid
                                    verticalAlignment: Text.AlignVCenter
                                    elide: Text.ElideRight
                                }
                                onTriggered: card.workspace.changeMode(row.modelData.id, modelData.mode)
                            }
                        }
                    }
                }
                Button {
                    objectName: "workspaceRemove"
                    text: card.t.remove
                    Accessible.name: row.modelData.name + " " + card.t.remove
                    onClicked: dashboard.askRemoveDisplay(row.modelData.id)
                }
            }
        }

        RowLayout {
            objectName: "workspaceAddRow"
            enabled: card.model.addEnabled
            spacing: 8
            Label { textFormat: Text.PlainText; text: card.t.newMode; font.pixelSize: 14; color: dashboard.primary }
            ComboBox {
                id: modePicker
                objectName: "workspaceModePicker"
                implicitContentWidthPolicy: ComboBox.WidestText
                model: card.model.addModes
                textRole: "label"
                currentIndex: card.workspace.chosenMode
                delegate: ItemDelegate {
                    required property int index
                    required property var modelData
                    width: modePicker.width
                    highlighted: modePicker.highlightedIndex === index
                    contentItem: Label {
                        textFormat: Text.PlainText
                        text: modelData.label
                        elide: Text.ElideRight
                    }
                }
                onActivated: (index) => card.workspace.chosenMode = index
            }
            Button {
                objectName: "workspaceAdd"
                text: card.t.add
                highlighted: true
                onClicked: card.workspace.add()
            }
        }

        Column {
            objectName: "windowRecoveryControls"
            visible: card.model.windowMemoryVisible
            width: parent.width
            spacing: 6
            RowLayout {
                objectName: "windowRecoveryActions"
                spacing: 8
                BusyIndicator {
                    visible: card.model.windowRow !== "idle"
                    implicitWidth: 16; implicitHeight: 16
                    running: visible
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "windowRecoveryProgress"
                    visible: card.model.windowRow !== "idle"
                    text: card.model.windowProgressLabel
                    font.pixelSize: 12
                    color: dashboard.secondary
                }
                Button {
                    objectName: "windowMarkCancel"
                    visible: card.model.windowRow === "marking"
                    text: card.t.windowMarkCancel
                    onClicked: card.workspace.cancelWindowMarking()
                }
                Button {
                    objectName: "windowRestoreCancel"
                    visible: card.model.windowRow === "restoring"
                    text: card.t.windowRestoreCancel
                    onClicked: card.workspace.cancelWindowRestoring()
                }
                Button {
                    objectName: "windowMark"
                    visible: card.model.windowRow === "idle" && !card.model.windowRestoreButton
                    enabled: card.model.windowMainEnabled
                    text: card.t.windowMark
                    ToolTip.visible: hovered
                    ToolTip.text: card.t.windowMarkTooltip
                    onClicked: card.workspace.markWindow()
                }
                Button {
                    objectName: "windowRestore"
                    visible: card.model.windowRow === "idle" && card.model.windowRestoreButton
                    enabled: card.model.windowMainEnabled
                    text: card.t.windowRestore
                    ToolTip.visible: hovered
                    ToolTip.text: card.t.windowRestoreTooltip
                    onClicked: card.workspace.restoreWindows()
                }
                Button {
                    objectName: "windowClear"
                    visible: card.model.windowRow === "idle" && card.model.windowClearVisible
                    enabled: card.model.windowClearEnabled
                    text: card.t.windowClear
                    onClicked: card.workspace.clearWindows()
                }
            }
            Repeater {
                model: card.model.windowLines
                delegate: Label {
                    textFormat: Text.PlainText
                    required property var modelData
                    required property int index
                    objectName: "windowRecoveryLine" + index
                    width: parent ? parent.width : 0
                    text: modelData.text
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: modelData.warning ? card.orange : dashboard.secondary
                }
            }
        }

        RowLayout {
            objectName: "workspaceProfileRow"
            enabled: card.model.profileEnabled
            spacing: 8
            PlainButton {
                objectName: "workspacePreset"
                visible: card.model.presetVisible
                text: card.model.preset
                onClicked: card.workspace.addPreset()
            }
            Button {
                objectName: "workspaceSave"
                text: card.t.save
                enabled: card.model.saveEnabled
                onClicked: card.workspace.save()
            }
            Button {
                objectName: "workspaceRestore"
                visible: card.model.restoreVisible
                enabled: card.model.restoreEnabled
                text: card.t.restore
                onClicked: card.workspace.restore()
            }
            Label {
                textFormat: Text.PlainText
                visible: card.model.restoreVisible
                text: card.model.savedCount
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "workspaceProfileHint"
            visible: card.model.profileHintVisible
            width: parent.width
            text: card.model.profileHint
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: dashboard.secondary
        }

        Column {
            objectName: "workspaceProgress"
            visible: card.model.progress !== "none" && card.model.progress !== "modesOnly"
            width: parent.width
            spacing: 4
            RowLayout {
                spacing: 8
                BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
                Label {
                    textFormat: Text.PlainText
                    objectName: "workspaceProgressLabel"
                    text: card.model.progressLabel
                    font.pixelSize: 13
                    color: dashboard.secondary
                }
                Button {
                    objectName: "workspaceCancelAddition"
                    visible: card.model.progress === "adding"
                    enabled: card.model.cancelEnabled
                    text: card.t.cancelAddition
                    onClicked: card.workspace.cancelAddition()
                }
                Button {
                    objectName: "workspace.profile.restore.cancel"
                    visible: card.model.progress === "restoring"
                    enabled: card.model.cancelEnabled
                    text: card.t.cancelRestoration
                    onClicked: card.workspace.cancelRestoration()
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "workspaceAdditionStatus"
                visible: card.model.additionStatusVisible
                text: card.model.additionStatus
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        PlainButton {
            objectName: "workspaceModesOnly"
            visible: card.model.progress === "modesOnly"
            text: card.model.progressLabel
            onClicked: card.workspace.restoreModesOnly()
        }

        Button {
            objectName: "workspaceRemoveAll"
            visible: card.model.removeAllVisible
            enabled: card.model.removeAllEnabled
            text: card.t.removeAll
            onClicked: dashboard.askRemoveAllDisplays()
        }
        Label {
            textFormat: Text.PlainText
            objectName: "workspaceError"
            visible: card.model.errorVisible
            width: parent.width
            text: card.model.error
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: card.orange
        }
        Label {
            textFormat: Text.PlainText
            objectName: "workspaceNotice"
            visible: card.model.noticeVisible
            width: parent.width
            text: card.model.notice
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: dashboard.secondary
        }
    }
}
