# Zelvo Connector extension loader: registers the extension so SketchUp loads
# zelvo_connector/main.rb now and at every start.
require 'sketchup.rb'
require 'extensions.rb'

module ZelvoConnector
  unless file_loaded?(__FILE__)
    extension = SketchupExtension.new('Zelvo Connector', File.join(File.dirname(__FILE__), 'zelvo_connector', 'main'))
    extension.description = 'Lets Zelvo work in the open model through the Zelvo connector app.'
    extension.creator = 'Zelvo'
    Sketchup.register_extension(extension, true)
    file_loaded(__FILE__)
  end
end
